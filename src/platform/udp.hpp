#pragma once
#include <cstdint>
#include <span>

#include <boost/asio/ip/udp.hpp>

#include "util/result.hpp"

namespace fluxa::platform {

// A receive must never fail because an earlier datagram reached a closed port.
Status disable_port_unreachable_reports(boost::asio::ip::udp::socket& socket);

// Sends every datagram to one address, in order, with as few system calls as the system allows.
// Stops at the first failure.
Status send_datagrams(boost::asio::ip::udp::socket& socket, std::span<const std::span<const std::uint8_t>> datagrams,
                      const boost::asio::ip::udp::endpoint& to);

struct ReceivedDatagram {
  std::size_t size = 0;
  boost::asio::ip::udp::endpoint from;
};
// Takes what is already waiting on the socket without blocking, up to `buffers.size()`
// datagrams, each into its own buffer; how many came. Errors (nothing waiting included): 0.
std::size_t receive_waiting(boost::asio::ip::udp::socket& socket, std::span<std::span<std::uint8_t>> buffers,
                            std::span<ReceivedDatagram> out);

}  // namespace fluxa::platform
