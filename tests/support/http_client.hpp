#pragma once
// A small blocking HTTP client for tests.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace fluxa::test {

struct HttpReply {
  int status = 0;  // 0: no answer
  std::string body;
  std::map<std::string, std::string> headers;
};

HttpReply http_request(std::uint16_t port, const std::string& method, const std::string& target,
                       const std::string& body = {}, const std::map<std::string, std::string>& headers = {});
inline HttpReply http_post(std::uint16_t port, const std::string& target, const std::string& body = {}) {
  return http_request(port, "POST", target, body);
}

// URL-safe base64 without padding: how a player names a URL in a route's path.
std::string base64url(std::string_view s);

}  // namespace fluxa::test
