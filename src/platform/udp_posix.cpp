#include "platform/udp.hpp"
#include "platform/udp_one_by_one.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <sys/socket.h>

namespace fluxa::platform {

// Unconnected UDP sockets on POSIX systems do not report ICMP port-unreachable on receive.
Status disable_port_unreachable_reports(boost::asio::ip::udp::socket&) { return {}; }

Status send_datagrams(boost::asio::ip::udp::socket& socket, std::span<const std::span<const std::uint8_t>> datagrams,
                      const boost::asio::ip::udp::endpoint& to) {
#if defined(__linux__)
  // One sendmmsg for a whole window of blocks instead of a system call per block.
  std::vector<iovec> iov(datagrams.size());
  std::vector<mmsghdr> msgs(datagrams.size());
  for (std::size_t i = 0; i < datagrams.size(); ++i) {
    iov[i].iov_base = const_cast<std::uint8_t*>(datagrams[i].data());
    iov[i].iov_len = datagrams[i].size();
    std::memset(&msgs[i], 0, sizeof msgs[i]);
    msgs[i].msg_hdr.msg_name = const_cast<sockaddr*>(to.data());
    msgs[i].msg_hdr.msg_namelen = static_cast<socklen_t>(to.size());
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  std::size_t sent = 0;
  while (sent < msgs.size()) {
    int n = ::sendmmsg(socket.native_handle(), msgs.data() + sent, static_cast<unsigned>(msgs.size() - sent),
                       MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // A full send buffer: the rest go one by one, lost like any datagram if it stays full.
        break;
      }
      return make_error(std::strerror(errno));
    }
    sent += static_cast<std::size_t>(n);
  }
  datagrams = datagrams.subspan(sent);
#endif
  return send_one_by_one(socket, datagrams, to);
}

std::size_t receive_waiting(boost::asio::ip::udp::socket& socket, std::span<std::span<std::uint8_t>> buffers,
                            std::span<ReceivedDatagram> out) {
  const std::size_t want = std::min(buffers.size(), out.size());
#if defined(__linux__)
  // A burst (a window of blocks) in one recvmmsg.
  std::vector<iovec> iov(want);
  std::vector<mmsghdr> msgs(want);
  std::vector<sockaddr_storage> names(want);
  for (std::size_t i = 0; i < want; ++i) {
    iov[i].iov_base = buffers[i].data();
    iov[i].iov_len = buffers[i].size();
    std::memset(&msgs[i], 0, sizeof msgs[i]);
    msgs[i].msg_hdr.msg_name = &names[i];
    msgs[i].msg_hdr.msg_namelen = sizeof names[i];
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  int n;
  do {
    n = ::recvmmsg(socket.native_handle(), msgs.data(), static_cast<unsigned>(want), MSG_DONTWAIT, nullptr);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return 0;
  for (int i = 0; i < n; ++i) {
    out[i].size = msgs[i].msg_len;
    boost::asio::ip::udp::endpoint from;
    std::size_t len = std::min<std::size_t>(msgs[i].msg_hdr.msg_namelen, from.capacity());
    std::memcpy(from.data(), &names[i], len);
    from.resize(len);
    out[i].from = from;
  }
  return static_cast<std::size_t>(n);
#else
  return receive_one_by_one(socket, buffers, out);
#endif
}

}  // namespace fluxa::platform
