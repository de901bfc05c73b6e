#include "http/connection.hpp"

#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>

#include "util/log.hpp"

namespace fluxa::http {
namespace {

namespace asio = boost::asio;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr auto kReadDeadline = std::chrono::seconds(5);  // also how long an idle connection stays open
constexpr std::size_t kBodyLimit = 1 << 20;

asio::awaitable<void> serve_connection(beast::tcp_stream stream, std::shared_ptr<const Router> router,
                                       std::shared_ptr<FluxaServer> state) {
  beast::flat_buffer buffer;
  for (;;) {
    stream.expires_after(kReadDeadline);
    http::request_parser<http::string_body> parser;
    parser.body_limit(kBodyLimit);
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    if (ec) break;  // closed, timed out or malformed: nothing useful can be answered
    Request req = parser.release();
    stream.expires_never();  // a playback request may wait for its data much longer
    Response res = co_await router->dispatch(state, req);
    res.keep_alive(req.keep_alive());
    auto [wec, wn] = co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
    if (wec || !res.keep_alive()) break;
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace

asio::awaitable<void> serve(tcp::acceptor acceptor, std::shared_ptr<const Router> router,
                            std::shared_ptr<FluxaServer> state) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      log::get("fluxa")->debug("accept error: {}", ec.message());
      // Out of descriptors and the like: give the system a moment instead of spinning.
      asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(100));
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    asio::co_spawn(acceptor.get_executor(), serve_connection(beast::tcp_stream(std::move(socket)), router, state),
                   asio::detached);
  }
}

}  // namespace fluxa::http
