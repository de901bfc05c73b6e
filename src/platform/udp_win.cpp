#include "platform/udp.hpp"

#include <algorithm>

#include <winsock2.h>
#include <mswsock.h>

#ifndef SIO_UDP_CONNRESET
#define SIO_UDP_CONNRESET _WSAIOW(IOC_VENDOR, 12)
#endif

namespace fluxa::platform {

// Otherwise a port-unreachable answer to an earlier datagram fails the next receive.
Status disable_port_unreachable_reports(boost::asio::ip::udp::socket& socket) {
  BOOL report = FALSE;
  DWORD returned = 0;
  if (WSAIoctl(socket.native_handle(), SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0, &returned, nullptr,
               nullptr) != 0)
    return make_error("SIO_UDP_CONNRESET: error " + std::to_string(WSAGetLastError()));
  return {};
}

Status send_datagrams(boost::asio::ip::udp::socket& socket, std::span<const std::span<const std::uint8_t>> datagrams,
                      const boost::asio::ip::udp::endpoint& to) {
  for (auto d : datagrams) {
    boost::system::error_code ec;
    socket.send_to(boost::asio::buffer(d.data(), d.size()), to, 0, ec);
    if (ec) return make_error(ec.message());
  }
  return {};
}

std::size_t receive_waiting(boost::asio::ip::udp::socket& socket, std::span<std::span<std::uint8_t>> buffers,
                            std::span<ReceivedDatagram> out) {
  const std::size_t want = std::min(buffers.size(), out.size());
  // Only the synchronous calls see the non-blocking mode; the overlapped receives are unaffected.
  if (!socket.non_blocking()) {
    boost::system::error_code ec;
    socket.non_blocking(true, ec);
  }
  std::size_t got = 0;
  for (; got < want; ++got) {
    boost::system::error_code ec;
    out[got].size = socket.receive_from(boost::asio::buffer(buffers[got].data(), buffers[got].size()), out[got].from, 0, ec);
    if (ec) break;
  }
  return got;
}

}  // namespace fluxa::platform
