/*
 * Turns a download URL into a QueryResponse. A cache hit is returned directly. Otherwise the query
 * frame is POSTed to the configured server, at an address picked at random from DNS. The reply is
 * then parsed and checked against the file geometry, and the result is written to the cache. Name
 * resolution runs on the blocking pool because platform::resolve blocks.
 */
#include "query/client.hpp"

#include <chrono>
#include <random>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "config/config.hpp"
#include "platform/resolve.hpp"
#include "query/cache.hpp"
#include "query/records.hpp"
#include "storage/geometry.hpp"
#include "util/debug_form.hpp"
#include "util/log.hpp"
#include "util/runtime.hpp"

namespace fluxa::query {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr auto kRequestTimeout = std::chrono::seconds(30);
constexpr const char* kQueryPath = "select?action=link2finfo";
// 64 MiB. A larger reply body makes the read fail.
constexpr std::size_t kReplyLimit = 64u << 20;

auto logger() {
  static auto l = log::get("fluxa::task::mirror::query");
  return l;
}

// Uniform in [0, n-1]. n must be non-zero, and the only caller checks for an empty list first.
// Each thread has its own seeded generator.
std::size_t random_index(std::size_t n) {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return std::uniform_int_distribution<std::size_t>(0, n - 1)(gen);
}

struct Target {
  asio::ip::address address;
  std::uint16_t port;
  std::string path;
};

Error send_failed(const boost::system::error_code& ec) {
  logger()->error("Failed to send request: {}", ec.message());
  return make_error(ec.message());
}

// POSTs the body and reads the whole reply body, whatever the status.
asio::awaitable<Result<std::string>> post(Target target, Bytes body) {
  beast::tcp_stream stream(co_await asio::this_coro::executor);
  // The expiry is a single time point, so connect, write and both reads together share one
  // 30-second budget.
  stream.expires_after(kRequestTimeout);
  auto [cec] = co_await stream.async_connect(tcp::endpoint(target.address, target.port),
                                             asio::as_tuple(asio::use_awaitable));
  if (cec) co_return send_failed(cec);
  // 11 means HTTP/1.1. prepare_payload then sets Content-Length from the body.
  http::request<http::vector_body<std::uint8_t>> req{http::verb::post, "/" + target.path, 11};
  req.set(http::field::host, fmt::format("{}:{}", target.address.to_string(), target.port));
  req.body() = std::move(body);
  req.prepare_payload();
  auto [wec, wn] = co_await http::async_write(stream, req, asio::as_tuple(asio::use_awaitable));
  if (wec) co_return send_failed(wec);

  beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  parser.body_limit(kReplyLimit);
  auto [hec, hn] = co_await http::async_read_header(stream, buf, parser, asio::as_tuple(asio::use_awaitable));
  if (hec) co_return send_failed(hec);
  auto [rec, rn] = co_await http::async_read(stream, buf, parser, asio::as_tuple(asio::use_awaitable));
  if (rec) co_return make_error(rec.message());  // the body could not be read: no log
  // The HTTP status is not checked, so any body, even an error page, goes on to deserialize_reply.
  co_return parser.release().body();
}

// F must be 16 bytes, and H must hold 16 bytes per block. For example, if
// calc_block_num_from_file_size(Z) is 3, H must be exactly 48 bytes. part_size is derived from Z
// rather than taken from the reply.
Result<QueryResponse> to_response(const std::string& url, const ItemResult& reply) {
  const ItemInfo& info = reply.info;
  if (info.F.size() != 16) return make_error("Invalid file hash length");
  if (info.H.size() != 16 * storage::calc_block_num_from_file_size(info.Z))
    return make_error("Invalid part hash length");
  QueryResponse q;
  q.download_url = url;
  std::copy(info.F.begin(), info.F.end(), q.full_hash.begin());
  q.file_size = info.Z;
  q.file_time = info.T;
  q.part_hash = info.H;
  q.part_size = storage::calc_block_size(info.Z);
  return q;
}

}  // namespace

// IP literals skip DNS. The lambda holds copies of the host and the resolver list, so they stay
// valid while the coroutine is suspended on the blocking pool. Picking a random address spreads
// queries across all the servers the name lists.
asio::awaitable<Result<asio::ip::address>> pick_server_address(std::string host) {
  boost::system::error_code ec;
  auto literal = asio::ip::make_address(host, ec);
  if (!ec) co_return literal;
  auto lookup = [host, servers = platform::configured_resolvers()] { return platform::resolve(host, servers); };
  auto resolved = co_await rt::run_blocking(std::move(lookup));
  if (!resolved) {
    logger()->error("Failed to resolve domain: {}", resolved.error().message);
    co_return resolved.error();
  }
  if (resolved->empty()) {
    logger()->error("{} No IP addresses found", host);
    co_return make_error("No IP addresses found");
  }
  co_return (*resolved)[random_index(resolved->size())];
}

std::string make_url(const asio::ip::address& a, std::uint16_t port, std::string_view path) {
  std::string shown = a.is_v6() ? "[" + a.to_string() + "]" : a.to_string();
  return fmt::format("http://{}:{}/{}", shown, port, path);
}

asio::awaitable<Result<std::string>> resolve_and_create_url(std::string host, std::uint16_t port, std::string path) {
  auto address = co_await pick_server_address(std::move(host));
  if (!address) co_return address.error();
  co_return make_url(*address, port, path);
}

asio::awaitable<Result<QueryResponse>> query_info(std::string url) {
  const std::string name = cache_file_name(url);
  // Any failure to build the path or read a valid entry falls through to the network query.
  if (auto path = get_app_data_file_path(name)) {
    if (auto cached = deserialize_from_file(*path)) {
      logger()->debug("{} 信息缓存命中", url);
      co_return std::move(*cached);
    }
  }

  config::Config cfg = config::get_global_config();
  // The frame built from the URL becomes the POST body.
  auto frame = query(url);
  if (!frame) co_return frame.error();

  auto address = co_await pick_server_address(cfg.p2s_server);
  if (!address) co_return address.error();
  // Logged only. post builds its request from target rather than from this URL.
  logger()->debug("query_info url: {}", make_url(*address, cfg.p2s_port, kQueryPath));

  Target target{*address, cfg.p2s_port, kQueryPath};
  auto body = co_await post(std::move(target), std::move(*frame));
  if (!body) co_return body.error();

  auto reply = deserialize_reply(as_bytes(*body));
  if (!reply) {
    logger()->error("Failed to deserialize response: {}", debug_quoted(reply.error().message));
    co_return reply.error();
  }
  auto response = to_response(url, *reply);
  if (!response) {
    logger()->error("Failed to deserialize response: {}", debug_quoted(response.error().message));
    co_return response.error();
  }

  // A failed cache write is not an error, and the response is returned either way.
  if (auto path = get_app_data_file_path(name)) {
    if (serialize_to_file(*response, *path)) logger()->debug("{} 信息缓存成功", url);
  }
  logger()->debug("query_info success {}", url);
  co_return std::move(*response);
}

}  // namespace fluxa::query
