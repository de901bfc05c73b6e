/*
 * Splits "ADDR:PORT" at the last colon and accepts only a dotted IPv4 address with a decimal port
 * from 0 to 65535 and nothing after it; any other text gives nullopt.
 */
#include "listen_arg.hpp"

#include <charconv>

namespace fluxa::servers {

std::optional<boost::asio::ip::tcp::endpoint> parse_listen(const std::string& text) {
  auto colon = text.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address_v4(text.substr(0, colon), ec);
  if (ec) return std::nullopt;
  unsigned port = 0;
  const char* first = text.data() + colon + 1;
  const char* last = text.data() + text.size();
  auto [p, err] = std::from_chars(first, last, port);
  if (err != std::errc{} || p != last || port > 65535) return std::nullopt;
  return boost::asio::ip::tcp::endpoint(addr, static_cast<std::uint16_t>(port));
}

}  // namespace fluxa::servers
