/*
 * Answers the settings requests, which change no task. These are a liveness check, getting and
 * setting the save path, and storing the two numeric playback settings. All of them go through
 * FluxaServer's own guarded members. It also holds the strict decimal parser that the numeric
 * handlers and range parsing both use.
 */
#include "http/settings_routes.hpp"

#include <atomic>
#include <limits>

namespace fluxa::http {
namespace {

namespace asio = boost::asio;
namespace http = beast::http;

Response ok(const RouteContext& ctx) { return text_response(http::status::ok, "OK", ctx.request.version()); }

// On a bad number the setting is left unchanged and the answer is 400.
Response store_number(std::atomic<std::uint64_t>& setting, const RouteContext& ctx) {
  auto value = parse_u64_decimal(ctx.request.body());
  if (!value) return text_response(http::status::bad_request, "ERR Invalid Number", ctx.request.version());
  // A relaxed store is enough: each setting is read on its own with load, and no other data is
  // ordered with it.
  setting.store(*value, std::memory_order_relaxed);
  return ok(ctx);
}

}  // namespace

asio::awaitable<Response> _api_test(std::shared_ptr<FluxaServer>, RouteContext ctx) { co_return ok(ctx); }

asio::awaitable<Response> _setpath(std::shared_ptr<FluxaServer> server, RouteContext ctx) {
  // The body is stored as the path exactly as sent, with no trimming or checks.
  server->set_save_path(ctx.request.body());
  co_return ok(ctx);
}

asio::awaitable<Response> _getpath(std::shared_ptr<FluxaServer> server, RouteContext ctx) {
  co_return text_response(http::status::ok, server->save_path(), ctx.request.version());
}

asio::awaitable<Response> _set_p2p_play_timeout(std::shared_ptr<FluxaServer> server, RouteContext ctx) {
  co_return store_number(server->p2p_play_timeout, ctx);
}

asio::awaitable<Response> _set_p2p_buf_size(std::shared_ptr<FluxaServer> server, RouteContext ctx) {
  co_return store_number(server->p2p_buf_size, ctx);
}

// Examples: "+42" gives 42, "007" gives 7, while "", "+" and "-1" give nothing.
std::optional<std::uint64_t> parse_u64_decimal(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    auto d = static_cast<std::uint64_t>(c - '0');
    // Overflow is refused before it happens: 18446744073709551615 is accepted, but one more fails
    // because 1844674407370955161 > (max - 6) / 10.
    if (v > (max - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace fluxa::http
