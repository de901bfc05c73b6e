/*
 * Sends or receives UDP datagrams with one system call each, for callers that cannot batch.
 */
#include "platform/udp_one_by_one.hpp"

#include <algorithm>

namespace fluxa::platform {

// Stops at the first failed send, after the datagrams before it have gone out. An empty span
// succeeds.
Status send_one_by_one(boost::asio::ip::udp::socket& socket, std::span<const std::span<const std::uint8_t>> datagrams,
                       const boost::asio::ip::udp::endpoint& to) {
  for (auto d : datagrams) {
    boost::system::error_code ec;
    socket.send_to(boost::asio::buffer(d.data(), d.size()), to, 0, ec);
    if (ec) return make_error(ec.message());
  }
  return {};
}

std::size_t receive_one_by_one(boost::asio::ip::udp::socket& socket, std::span<std::span<std::uint8_t>> buffers,
                               std::span<ReceivedDatagram> out) {
  const std::size_t want = std::min(buffers.size(), out.size());
  // Only the synchronous calls see the non-blocking mode; asynchronous receives are unaffected.
  if (!socket.non_blocking()) {
    boost::system::error_code ec;
    socket.non_blocking(true, ec);
  }
  std::size_t got = 0;
  for (; got < want; ++got) {
    boost::system::error_code ec;
    out[got].size = socket.receive_from(boost::asio::buffer(buffers[got].data(), buffers[got].size()), out[got].from, 0, ec);
    // Any error, including nothing left to read, ends the loop. got then counts only the filled
    // entries.
    if (ec) break;
  }
  return got;
}

}  // namespace fluxa::platform
