/*
 * Builds plain-text answers, percent-decodes path segments and dispatches requests to handlers.
 * Router::add stores each pattern as a literal prefix plus a flag for one trailing parameter
 * segment. dispatch first refuses non-loopback Host headers and drops the query string. It then
 * tries routes in the order they were added: the first route matching both path and method handles
 * the request. A path that matches only under another method gets 405, and an unknown path goes to
 * the fallback handler.
 */
#include "http/router.hpp"

namespace fluxa::http {

namespace http = beast::http;

Response text_response(http::status status, std::string body, unsigned version) {
  Response res{status, version};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  // Assigning a string also clears any mapping view, so the text becomes the body.
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

// Decodes only %XX escapes; '+' is kept as it is, and a decoded byte may be any value, including
// zero.
std::optional<std::string> percent_decode(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // Two hex digits must follow the '%': "%4" at the end fails, while "%41" as a whole string
    // decodes to one byte.
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

// Example: "/api/v1/create/:base64_url" becomes the prefix "/api/v1/create/" with has_param set;
// everything after "/:" is dropped.
void Router::add(http::verb method, std::string pattern, Handler handler, Options options) {
  Route r{method, std::move(pattern), false, std::move(handler), options};
  if (auto colon = r.prefix.find("/:"); colon != std::string::npos) {
    r.prefix.resize(colon + 1);
    r.has_param = true;
  }
  routes_.push_back(std::move(r));
}

bool Router::matches(const Route& r, std::string_view path, std::string_view& param) {
  if (!r.has_param) return path == r.prefix;
  if (!path.starts_with(r.prefix)) return false;
  std::string_view rest = path.substr(r.prefix.size());
  // The parameter must be one non-empty segment: "/p2p/abc" matches, while "/p2p/" and "/p2p/a/b"
  // do not.
  if (rest.empty() || rest.find('/') != std::string_view::npos) return false;
  param = rest;
  return true;
}

bool is_loopback_host(std::string_view host) {
  // The port, if any, does not matter; "[::1]" keeps its brackets.
  if (host.starts_with("[::1]")) return host.size() == 5 || host[5] == ':';
  // "localhost:8080" is checked as "localhost"; the names must match exactly, so a different
  // letter case is refused.
  std::string_view name = host.substr(0, host.find(':'));
  return name == "127.0.0.1" || name == "localhost";
}

boost::asio::awaitable<Response> Router::dispatch(std::shared_ptr<FluxaServer> state, const Request& req,
                                                  std::shared_ptr<const std::atomic<bool>> client_gone) const {
  // Callers without a hang-up watch get a flag that is never set.
  if (!client_gone) client_gone = std::make_shared<std::atomic<bool>>(false);
  // A page on another site could reach this loopback API through DNS rebinding: its requests
  // carry that site's name.
  if (auto host = req.find(http::field::host); host != req.end() && !is_loopback_host(host->value()))
    co_return text_response(http::status::forbidden, "ERR Forbidden Host", req.version());
  std::string_view target = req.target();
  std::string_view path = target.substr(0, target.find('?'));

  bool path_known = false;
  for (const auto& r : routes_) {
    std::string_view raw_param;
    if (!matches(r, path, raw_param)) continue;
    path_known = true;
    // The path is noted before the method is compared, so a known path with the wrong method
    // answers 405 rather than falling through.
    if (r.method != req.method()) continue;

    std::string param;
    if (r.has_param) {
      // A segment that does not decode is handed over as it came: the handler refuses it in
      // its own words.
      auto decoded = percent_decode(raw_param);
      param = decoded && is_valid_utf8(*decoded) ? std::move(*decoded) : std::string(raw_param);
    }
    // The UTF-8 body check runs only for the route that was chosen, after both path and method
    // matched.
    if (r.options.body_must_be_utf8 && !is_valid_utf8(req.body()))
      co_return text_response(http::status::bad_request, "Request body didn't contain valid UTF-8", req.version());
    // Named, not a temporary: g++ 12 destroys temporaries in a co_await argument twice.
    RouteContext ctx{req, std::move(param), client_gone};
    Response res = co_await r.handler(state, std::move(ctx));
    co_return res;
  }
  if (path_known) co_return text_response(http::status::method_not_allowed, "", req.version());
  RouteContext ctx{req, {}, client_gone};
  Response res = co_await fallback_(state, std::move(ctx));
  co_return res;
}

}  // namespace fluxa::http
