/*
 * Chooses the resolver list, from the environment or a built-in set. resolve_name returns IP
 * literals directly and sends only real names to resolve().
 */
#include <cstdlib>

#include "platform/resolve.hpp"

namespace fluxa::platform {

std::vector<std::string> configured_resolvers() {
  const char* env = std::getenv("FLUXA_DNS_SERVERS");
  if (env == nullptr || *env == '\0')
    return {"1.1.1.1:53", "1.0.0.1:53", "[2606:4700:4700::1111]:53", "[2606:4700:4700::1001]:53"};
  std::vector<std::string> out;
  std::string s = env;
  std::size_t start = 0;
  while (start <= s.size()) {
    std::size_t comma = s.find(',', start);
    std::string item = s.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (!item.empty()) out.push_back(item);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

Result<std::vector<boost::asio::ip::address>> resolve_name(const std::string& host) {
  boost::system::error_code ec;
  auto literal = boost::asio::ip::make_address(host, ec);
  if (!ec) return std::vector<boost::asio::ip::address>{literal};
  return resolve(host, configured_resolvers());
}

}  // namespace fluxa::platform
