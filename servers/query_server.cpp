// The reference source-query server: answers what file a URL names under --media.
//   fluxa-query-server --listen 127.0.0.1:PORT --media DIR --url-prefix PREFIX
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "file_digest.hpp"
#include "listen_arg.hpp"
#include "query/codec.hpp"
#include "query/records.hpp"
#include "util/runtime.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using namespace fluxa;

// Filled by parse_args, which requires all three fields.
struct Options {
  tcp::endpoint listen;
  fs::path media;
  std::string url_prefix;
};

// Digests by (path, size, modification time); a file being hashed is hashed once.
class DigestCache {
 public:
  using Key = std::tuple<std::string, std::uint64_t, std::int64_t>;
  // Under the lock it finds or inserts a deferred task for the key, then runs it outside the lock;
  // a deferred shared_future runs its function on the first get() and other callers block until it
  // ends, so concurrent requests for one unchanged file hash it once. The lambda copies `path`.
  // Successful results stay in the map, one entry per distinct (path, size, mtime).
  Result<servers::FileDigests> get(const fs::path& path, std::uint64_t size, std::int64_t mtime) {
    Key key{path.string(), size, mtime};
    std::shared_future<Result<servers::FileDigests>> job;
    {
      std::lock_guard lock(mu_);
      auto it = jobs_.find(key);
      if (it == jobs_.end())
        it = jobs_.emplace(key, std::async(std::launch::deferred, [path] { return servers::digest_file(path); }).share())
                 .first;
      job = it->second;
    }
    auto result = job.get();  // the first caller runs it; the others wait for it
    if (!result) {
      std::lock_guard lock(mu_);
      jobs_.erase(key);  // try again next time
    }
    return result;
  }

 private:
  std::mutex mu_;
  std::map<Key, std::shared_future<Result<servers::FileDigests>>> jobs_;
};

// The file a URL names, if it lies inside the media folder.
std::optional<fs::path> file_for(const Options& o, const std::string& url) {
  if (!url.starts_with(o.url_prefix)) return std::nullopt;
  // With prefix "/m/" and URL "/m/a/b.bin", rel is "a/b.bin".
  std::string rel = url.substr(o.url_prefix.size());
  if (rel.empty() || rel.find("..") != std::string::npos || rel.find('\\') != std::string::npos ||
      rel.find('\0') != std::string::npos || fs::path(rel).is_absolute() || rel.front() == '/')
    return std::nullopt;
  std::error_code ec;
  fs::path base = fs::weakly_canonical(o.media, ec);
  if (ec) return std::nullopt;
  // Canonicalizing resolves existing symlinks, so the prefix check below sees where a link really
  // points.
  fs::path full = fs::weakly_canonical(base / rel, ec);
  if (ec) return std::nullopt;
  // The target is accepted only if every component of the canonical base is a leading component of
  // the canonical target.
  auto [b, f] = std::mismatch(base.begin(), base.end(), full.begin(), full.end());
  if (b != base.end()) return std::nullopt;  // a link led outside
  if (!fs::is_regular_file(full, ec)) return std::nullopt;
  return full;
}

// Result code 1 with only the 'C' field of four zero bytes, used for every unknown, unreadable or
// changed file.
Bytes unknown_reply() {
  return query::frame_body(query::encode_item_result(1, {{'C', Bytes{0, 0, 0, 0}}}));
}

// Answers one request body; nothing when the body is not a query frame.
std::optional<Bytes> answer(const Options& o, DigestCache& cache, const std::string& body) {
  auto plain = query::unframe(as_bytes(body));
  // Only a frame whose first plain byte is the query message type is parsed; everything else makes
  // the caller answer 400.
  if (!plain || plain->empty() || (*plain)[0] != query::kQueryMessageType) return std::nullopt;
  auto req = query::MsgReader::parse(ByteSpan(*plain).subspan(1));
  if (!req) return std::nullopt;
  auto path = file_for(o, req->url);
  if (!path) return unknown_reply();
  std::error_code ec;
  auto size = fs::file_size(*path, ec);
  auto mtime = fs::last_write_time(*path, ec);
  if (ec) return unknown_reply();
  // Modification time in whole seconds since the system epoch; it is both part of the cache key
  // and the 'T' field.
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                  std::chrono::file_clock::to_sys(mtime).time_since_epoch())
                  .count();
  auto digests = cache.get(*path, size, secs);
  // A size that differs from the hashed size means the file changed since the stat, so no digest
  // is sent.
  if (!digests || digests->size != size) return unknown_reply();
  // Result code 0 with the whole digest, size, time in seconds, the per-piece digests and the same
  // 'C' field.
  return query::frame_body(query::encode_item_result(
      0, {{'F', query::encode_counted(digests->full)},
          {'Z', query::encode_u64_le(size)},
          {'T', query::encode_u64_le(static_cast<std::uint64_t>(secs))},
          {'H', query::encode_counted(digests->parts)},
          {'C', Bytes{0, 0, 0, 0}}}));
}

http::response<http::vector_body<std::uint8_t>> reply(http::status status, Bytes body, unsigned version) {
  http::response<http::vector_body<std::uint8_t>> res{status, version};
  res.set(http::field::content_type, "application/octet-stream");
  res.body() = std::move(body);
  // Sets Content-Length from the body.
  res.prepare_payload();
  return res;
}

// Serves requests one after another on one connection: a 30-second read deadline, a 1 MiB body
// limit, and only POST to the exact link2finfo target; anything else gets 404. The loop ends on a
// read error, a write error or a request without keep-alive, then the send side is shut down.
asio::awaitable<void> serve_connection(beast::tcp_stream stream, std::shared_ptr<const Options> o,
                                       std::shared_ptr<DigestCache> cache) {
  beast::flat_buffer buf;
  for (;;) {
    stream.expires_after(std::chrono::seconds(30));
    http::request_parser<http::string_body> parser;
    parser.body_limit(1 << 20);
    auto [ec, n] = co_await http::async_read(stream, buf, parser, asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    auto req = parser.release();
    http::response<http::vector_body<std::uint8_t>> res;
    if (req.method() != http::verb::post || req.target() != "/select?action=link2finfo") {
      res = reply(http::status::not_found, {}, req.version());
    } else {
      // Hashing a large file takes a while: keep it off the network threads.
      auto work = [o, cache, body = std::move(req.body())] { return answer(*o, *cache, body); };
      auto answered = co_await rt::run_blocking(std::move(work));
      res = answered ? reply(http::status::ok, std::move(*answered), req.version())
                     : reply(http::status::bad_request, {}, req.version());
    }
    res.keep_alive(req.keep_alive());
    // The write has no deadline.
    stream.expires_never();
    auto [wec, wn] = co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
    if (wec || !res.keep_alive()) break;
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> accept_loop(tcp::acceptor acceptor, std::shared_ptr<const Options> o) {
  // One cache for all connections, so every connection shares the single-hash behavior.
  auto cache = std::make_shared<DigestCache>();
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    // A failed accept is skipped and accepting goes on.
    if (ec) continue;
    asio::co_spawn(acceptor.get_executor(), serve_connection(beast::tcp_stream(std::move(socket)), o, cache),
                   asio::detached);
  }
}

std::optional<Options> parse_args(int argc, char** argv) {
  Options o;
  bool have_listen = false, have_media = false, have_prefix = false;
  // Reads flag-value pairs; a repeated flag keeps its last value, and an unknown flag rejects the
  // whole command line.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i], value = argv[i + 1];
    if (flag == "--listen") {
      auto ep = servers::parse_listen(value);
      if (!ep) return std::nullopt;
      o.listen = *ep;
      have_listen = true;
    } else if (flag == "--media") {
      o.media = value;
      have_media = true;
    } else if (flag == "--url-prefix") {
      o.url_prefix = value;
      have_prefix = true;
    } else {
      return std::nullopt;
    }
  }
  // An even argc means a flag was left without a value.
  if (argc % 2 == 0 || !have_listen || !have_media || !have_prefix) return std::nullopt;
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  auto options = parse_args(argc, argv);
  if (!options) {
    std::fprintf(stderr, "usage: %s --listen 127.0.0.1:PORT --media DIR --url-prefix PREFIX\n", argv[0]);
    return 2;
  }
  asio::io_context io;
  tcp::acceptor acceptor(io);
  boost::system::error_code ec;
  acceptor.open(options->listen.protocol(), ec);
  if (!ec) acceptor.bind(options->listen, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    std::fprintf(stderr, "cannot listen: %s\n", ec.message().c_str());
    return 1;
  }
  auto bound = acceptor.local_endpoint();
  // Prints the bound endpoint, so a port of 0 shows the port actually assigned.
  std::printf("listening on %s:%u\n", bound.address().to_string().c_str(), bound.port());
  std::fflush(stdout);
  asio::co_spawn(io, accept_loop(std::move(acceptor), std::make_shared<const Options>(std::move(*options))),
                 asio::detached);
  std::vector<std::thread> threads;
  // Together with the main thread, worker_count threads run the io_context; a count of 1 uses the
  // main thread alone.
  for (unsigned i = 1; i < rt::worker_count(); ++i) threads.emplace_back([&io] { io.run(); });
  io.run();
  for (auto& t : threads) t.join();
}
