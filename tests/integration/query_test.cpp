/*
 * Runs the query server as a child process over a generated media directory and checks the
 * client's query_info against it. The tests cover the file info it returns, the on-disk cache that
 * still answers once the server is killed, the refusal of unknown or escaping paths and of
 * malformed requests, name lookup through a DNS stub set in the environment, and failure when the
 * server is down. Each test gets a fresh sandbox, server and config pointing at the server's port,
 * and run_query drives one query coroutine to completion on its own io_context.
 */
#include <gtest/gtest.h>

#include <random>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "config/config.hpp"
#include "query/cache.hpp"
#include "query/client.hpp"
#include "storage/geometry.hpp"
#include "support/dns_stub.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/sandbox.hpp"
#include "platform/md5.hpp"

namespace fluxa::query {
namespace {

namespace asio = boost::asio;

constexpr const char* kPrefix = "http://media.example/v/";

class QueryEndToEnd : public ::testing::Test {
 protected:
  // Called first so the config and cache written below land in this sandbox.
  void SetUp() override {
    sb_.use_in_process();
    media_ = sb_.root() / "media";
    std::filesystem::create_directories(media_ / "sub");
    std::mt19937 gen(11);
    content_.resize(300000);
    for (auto& b : content_) b = static_cast<std::uint8_t>(gen());
    test::write_file(media_ / "sub" / "clip.mp4", std::string(content_.begin(), content_.end()));
    // Lies outside the media directory; the escaping-URL test checks that it cannot be reached.
    test::write_file(sb_.root() / "secret.txt", "outside");
    // Port 0 lets the system pick one; the real port is read from the server's "listening on" log
    // line.
    server_ = std::make_unique<test::Process>(
        test::build_dir() / "fluxa-query-server",
        std::vector<std::string>{"--listen", "127.0.0.1:0", "--media", media_.string(), "--url-prefix", kPrefix},
        std::map<std::string, std::string>{}, sb_.root() / "server.log");
    auto line = server_->wait_for_line("listening on 127.0.0.1:");
    ASSERT_TRUE(line);
    port_ = test::port_from_line(*line);
    use_server_host("127.0.0.1");
  }

  // Writes and loads a config naming only the query server's host and port, so the next queries go
  // there.
  void use_server_host(const std::string& host) {
    config::Config c;
    c.p2s_server = host;
    c.p2s_port = port_;
    auto path = sb_.root() / "config.json";
    test::write_file(path, config::to_compact_json(c));
    ASSERT_TRUE(config::load_config_from(path).ok());
  }

  Result<QueryResponse> run_query(const std::string& url) {
    asio::io_context io;
    // use_future hands the coroutine's result to a future; io.run returns once the coroutine
    // completes, so get does not block.
    auto f = asio::co_spawn(io, query_info(url), asio::use_future);
    io.run();
    return f.get();
  }

  test::Sandbox sb_;
  std::filesystem::path media_;
  Bytes content_;
  std::unique_ptr<test::Process> server_;
  std::uint16_t port_ = 0;
};

TEST_F(QueryEndToEnd, FetchesCachesAndReuses) {
  const std::string url = std::string(kPrefix) + "sub/clip.mp4";
  auto r = run_query(url);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->download_url, url);
  EXPECT_EQ(r->full_hash, md5(content_));
  EXPECT_EQ(r->file_size, content_.size());
  // 300000 bytes in 65536-byte parts make 5 parts, the last 37856 bytes long; part_hash holds
  // their 16-byte md5 digests end to end.
  EXPECT_EQ(r->part_size, 65536u);
  ASSERT_EQ(r->part_hash.size(), 16u * 5);
  for (std::size_t k = 0; k < 5; ++k) {
    auto d = md5(ByteSpan(content_).subspan(k * 65536, std::min<std::size_t>(65536, content_.size() - k * 65536)));
    EXPECT_TRUE(std::equal(d.begin(), d.end(), r->part_hash.begin() + 16 * k)) << k;
  }
  auto cache_path = sb_.xdg() / "fluxa" / "info_cache" / cache_file_name(url);
  ASSERT_TRUE(std::filesystem::exists(cache_path));

  // With the server gone, the second query can succeed only from the cache file.
  server_->kill_now();
  server_->wait_exit();
  auto again = run_query(url);
  ASSERT_TRUE(again.ok()) << again.error().message;
  EXPECT_EQ(again->full_hash, r->full_hash);
  EXPECT_EQ(again->part_hash, r->part_hash);
}

TEST_F(QueryEndToEnd, UnknownAndEscapingUrlsFailCleanly) {
  // A missing file, two parent-directory escapes, an absolute path and a backslash path must each
  // fail with the same message and leave no cache file.
  for (const std::string rel : {"nothing.mp4", "../secret.txt", "sub/../../secret.txt", "/etc/passwd", "sub\\clip.mp4"}) {
    auto r = run_query(kPrefix + rel);
    ASSERT_FALSE(r.ok()) << rel;
    EXPECT_EQ(r.error().message, "Invalid file hash length") << rel;
    EXPECT_FALSE(std::filesystem::exists(sb_.xdg() / "fluxa" / "info_cache" / cache_file_name(kPrefix + rel)));
  }
  // A URL outside the configured prefix also fails.
  auto other = run_query("http://elsewhere/sub/clip.mp4");
  EXPECT_FALSE(other.ok());
}

TEST_F(QueryEndToEnd, ServerRefusesGarbage) {
  EXPECT_EQ(test::http_post(port_, "/select?action=link2finfo", "garbage").status, 400);
  // 100 NUL bytes as the body.
  EXPECT_EQ(test::http_post(port_, "/select?action=link2finfo", std::string(100, '\0')).status, 400);
  EXPECT_EQ(test::http_post(port_, "/other", "x").status, 404);
  const std::string url = std::string(kPrefix) + "sub/clip.mp4";
  EXPECT_TRUE(run_query(url).ok());  // still serving
}

TEST_F(QueryEndToEnd, ResolvesNamesThroughConfiguredResolver) {
  test::DnsStub dns("query.fluxa.test");
  ::setenv("FLUXA_DNS_SERVERS", ("127.0.0.1:" + std::to_string(dns.port())).c_str(), 1);
  use_server_host("query.fluxa.test");
  auto r = run_query(std::string(kPrefix) + "sub/clip.mp4");
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
  // A nonzero count shows the name went through the stub.
  EXPECT_GT(dns.queries(), 0);

  use_server_host("unknown.fluxa.test");
  // A different URL, so the answer cannot come from the cache left by the first query.
  auto missing = run_query(std::string(kPrefix) + "sub/other.mp4");
  EXPECT_FALSE(missing.ok());
  ::unsetenv("FLUXA_DNS_SERVERS");
}

TEST_F(QueryEndToEnd, ServerDown) {
  server_->kill_now();
  server_->wait_exit();
  auto r = run_query(std::string(kPrefix) + "sub/clip.mp4");
  EXPECT_FALSE(r.ok());
}

}  // namespace
}  // namespace fluxa::query
