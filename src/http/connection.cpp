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

// Watches the connection while a request is answered: a peer that closed it is noted, so that
// a request waiting for data can end at once. A peek consumes nothing, so a pipelined request
// is still read afterwards; the watch only initiates on the socket and never touches it again.
asio::awaitable<void> watch_for_hang_up(tcp::socket& socket, std::shared_ptr<std::atomic<bool>> gone) {
  char byte;
  auto [ec, n] = co_await socket.async_receive(asio::buffer(&byte, 1), tcp::socket::message_peek,
                                               asio::as_tuple(asio::use_awaitable));
  if (ec == asio::error::operation_aborted) co_return;  // the answer is ready
  if (ec || n == 0) gone->store(true);
}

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
    auto gone = std::make_shared<std::atomic<bool>>(false);
    asio::co_spawn(stream.get_executor(), watch_for_hang_up(stream.socket(), gone), asio::detached);
    Response res = co_await router->dispatch(state, req, gone);
    beast::error_code cancel_ec;
    stream.socket().cancel(cancel_ec);  // ends the watch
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
