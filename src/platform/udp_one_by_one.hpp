#pragma once
// The plain forms of the batch calls of udp.hpp: one system call per datagram. Used where the
// system has no batch call, and for the rest of a batch the system did not take.
#include "platform/udp.hpp"

namespace fluxa::platform {

Status send_one_by_one(boost::asio::ip::udp::socket& socket, std::span<const std::span<const std::uint8_t>> datagrams,
                       const boost::asio::ip::udp::endpoint& to);
std::size_t receive_one_by_one(boost::asio::ip::udp::socket& socket, std::span<std::span<std::uint8_t>> buffers,
                               std::span<ReceivedDatagram> out);

}  // namespace fluxa::platform
