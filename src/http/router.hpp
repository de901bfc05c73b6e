#pragma once
// A table of {method, path} -> handler. A path is a literal or a literal prefix followed by one
// parameter segment (`/api/v1/create/:base64_url`).
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http.hpp>

#include "http/fluxa_server.hpp"
#include "http/response_body.hpp"
#include "util/utf8.hpp"

namespace fluxa::http {

namespace beast = boost::beast;
using Request = beast::http::request<beast::http::string_body>;
using Response = beast::http::response<ResponseBody>;

struct RouteContext {
  const Request& request;
  std::string param;  // the percent-decoded path parameter, empty for literal routes
  // Set when the client hangs up while its request is being answered.
  std::shared_ptr<const std::atomic<bool>> client_gone = std::make_shared<std::atomic<bool>>(false);
};

using Handler = std::function<boost::asio::awaitable<Response>(std::shared_ptr<FluxaServer>, RouteContext)>;

// A plain-text answer in UTF-8.
Response text_response(beast::http::status status, std::string body, unsigned version = 11);

// 127.0.0.1, localhost or [::1], with or without a port.
bool is_loopback_host(std::string_view host);

// Percent-decodes a path segment; nothing when an escape is malformed.
std::optional<std::string> percent_decode(std::string_view s);

class Router {
 public:
  struct Options {
    bool body_must_be_utf8;  // the handler reads the body as text
  };

  void add(beast::http::verb method, std::string pattern, Handler handler, Options options = {false});
  void set_fallback(Handler handler) { fallback_ = std::move(handler); }

  boost::asio::awaitable<Response> dispatch(std::shared_ptr<FluxaServer> state, const Request& req,
                                            std::shared_ptr<const std::atomic<bool>> client_gone = nullptr) const;

 private:
  struct Route {
    beast::http::verb method;
    std::string prefix;  // the literal part
    bool has_param;
    Handler handler;
    Options options;
  };
  // Matches the path against a route's shape; fills `param` with the raw segment.
  static bool matches(const Route& r, std::string_view path, std::string_view& param);

  std::vector<Route> routes_;
  Handler fallback_;
};

}  // namespace fluxa::http
