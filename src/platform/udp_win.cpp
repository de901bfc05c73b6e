#include "platform/udp.hpp"
#include "platform/udp_one_by_one.hpp"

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

// Windows has no batch send or receive for UDP sockets.
Status send_datagrams(boost::asio::ip::udp::socket& socket, std::span<const std::span<const std::uint8_t>> datagrams,
                      const boost::asio::ip::udp::endpoint& to) {
  return send_one_by_one(socket, datagrams, to);
}

std::size_t receive_waiting(boost::asio::ip::udp::socket& socket, std::span<std::span<std::uint8_t>> buffers,
                            std::span<ReceivedDatagram> out) {
  return receive_one_by_one(socket, buffers, out);
}

}  // namespace fluxa::platform
