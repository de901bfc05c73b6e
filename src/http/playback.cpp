/*
 * Answers a video player's request for a piece of a task's file. Without a Range header it sends
 * an empty 200 that only advertises byte ranges. Otherwise it finds the task by its decoded URL,
 * takes the file size from the upload task or else the download task, and parses the range cut to
 * p2p_buf_size. For a download it polls every 100 ms until the bytes verify or p2p_play_timeout
 * passes. It then answers 206 with a view into the task's file mapping.
 */
#include "http/playback.hpp"

#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "http/settings_routes.hpp"
#include "http/task_lookup.hpp"
#include "transfer/download_task.hpp"
#include "util/log.hpp"

namespace fluxa::http {
namespace {

namespace asio = boost::asio;
namespace http = beast::http;

auto logger() {
  static auto l = log::get("fluxa");
  return l;
}

Response plain(http::status st, const char* body, const RouteContext& ctx) {
  return text_response(st, body, ctx.request.version());
}

// The body is left empty here; each caller sets it and calls prepare_payload.
Response video(http::status st, const RouteContext& ctx) {
  Response res{st, ctx.request.version()};
  res.set(http::field::content_type, "video/mp4");
  return res;
}

// Only printable ASCII from space to '~' passes, so control bytes and non-ASCII in a Range header
// are refused before parsing.
bool visible_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
}

}  // namespace

// Example: "bytes=100-" on a 1000-byte file with buf_size 512 gives end 999, which is 900 bytes;
// it is cut to end 611. "bytes=-500" fails because the empty start does not parse, so suffix
// ranges are not accepted.
std::optional<ByteRange> parse_range(std::string_view value, std::uint64_t file_size, std::uint64_t buf_size) {
  if (!value.starts_with("bytes=")) return std::nullopt;
  std::string_view rest = value.substr(6);
  auto dash = rest.find('-');
  if (dash == std::string_view::npos || rest.find('-', dash + 1) != std::string_view::npos) return std::nullopt;
  auto start = parse_u64_decimal(rest.substr(0, dash));
  if (!start) return std::nullopt;
  auto last = parse_u64_decimal(rest.substr(dash + 1));
  std::uint64_t end = last ? *last : file_size - 1;  // file_size 0 fails below
  if (end < *start || *start >= file_size || end >= file_size) return std::nullopt;
  std::uint64_t buf = buf_size == 0 ? 1 : buf_size;
  // end - start + 1 cannot wrap here, because the check above guarantees end >= start.
  if (end - *start + 1 > buf) end = *start + buf - 1;
  return ByteRange{*start, end};
}

asio::awaitable<Response> _p2p_play(std::shared_ptr<FluxaServer> server, RouteContext ctx) {
  auto range_header = ctx.request.find(http::field::range);
  if (range_header == ctx.request.end()) {
    Response res = video(http::status::ok, ctx);
    res.set(http::field::accept_ranges, "bytes");
    res.prepare_payload();
    co_return res;
  }
  auto url = decode_task_url(ctx.param);
  if (!url) co_return plain(http::status::bad_request, "Invalid URL", ctx);
  std::string range_value(range_header->value());
  auto session = server->network_session;
  auto hash = find_task_by_url(*session, *url);
  if (!hash) {
    logger()->debug("Task not found for URL: {}", *url);
    co_return plain(http::status::not_found, "Task not found", ctx);
  }

  std::uint64_t file_size = 0;
  // The upload task is asked first; when neither task exists, file_size stays 0, and parse_range
  // then refuses every range.
  if (auto u = session->get_upload_task(*hash)) {
    logger()->debug("Found upload task: {}", u->task_id());
    file_size = u->file_size();
  } else if (auto d = session->get_download_task(*hash)) {
    logger()->debug("Found download task: {}", d->task_id());
    file_size = d->query().file_size;
  }
  if (!visible_ascii(range_value)) co_return plain(http::status::range_not_satisfiable, "Invalid Range", ctx);
  auto range = parse_range(range_value, file_size, server->p2p_buf_size.load());
  if (!range) co_return plain(http::status::range_not_satisfiable, "Invalid Range", ctx);
  logger()->debug("start: {}, end: {}, file_size: {}", range->start, range->end, file_size);
  const std::uint64_t len = range->end - range->start + 1;

  // The answer sends straight from the file's mapping, which it keeps alive until it is sent:
  // no buffer, no copy of our own, and only once the bytes are there.
  std::shared_ptr<const platform::FileMapping> map;
  if (auto task = session->get_download_task(*hash)) {
    // The start block is the byte offset divided by 1024, so a start of 5000 gives block 4.
    task->piece_manager()->set_start_block_index(range->start / 1024);
    auto began = std::chrono::steady_clock::now();
    const auto timeout = std::chrono::milliseconds(server->p2p_play_timeout.load());
    for (;;) {
      // Readiness is checked before the timeout, so bytes that are already there are served even
      // when the timeout is 0.
      if (co_await task->verify_range(range->start, len)) break;
      logger()->debug("Waiting for data to be ready...");
      if (std::chrono::steady_clock::now() - began > timeout) {
        logger()->debug("Timeout waiting for data to be ready");
        logger()->debug("Data not ready");
        co_return plain(http::status::range_not_satisfiable, "Data not ready", ctx);
      }
      // A waiting player costs a timer, not a thread.
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(100));
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      // After each pause the task is looked up again, so a task removed while the player waits
      // ends in 404.
      if (!session->get_download_task(*hash)) co_return plain(http::status::not_found, "Task not found", ctx);
      // The flag is set by the connection's hang-up watch, so a closed player stops the polling
      // instead of waiting out the timeout.
      if (ctx.client_gone->load()) {
        logger()->debug("client gone while waiting for data");
        co_return plain(http::status::range_not_satisfiable, "Data not ready", ctx);
      }
    }
    map = task->mapping();
  } else if (auto upload = session->get_upload_task(*hash)) {
    map = upload->mapping();
  } else {
    co_return plain(http::status::not_found, "Task not found", ctx);
  }
  // The sent length is clamped to the mapping's size, and a start past its end sends nothing.
  const std::size_t n = range->start < map->size() ? std::min<std::uint64_t>(len, map->size() - range->start) : 0;
  logger()->debug("data size: {}", n);
  Response res = video(http::status::partial_content, ctx);
  res.set(http::field::content_range, fmt::format("bytes {}-{}/{}", range->start, range->end, file_size));
  res.set(http::field::accept_ranges, "bytes");
  // The view is taken from map before map is moved into owner; the other order would read from an
  // empty pointer.
  res.body().view = std::span(map->data() + range->start, n);
  res.body().owner = std::move(map);
  res.prepare_payload();
  co_return res;
}

}  // namespace fluxa::http
