/*
 * Starts engine processes in sandboxes to check start-up and shutdown: the choice of a port from
 * 5800 to 5999 and its record in a lock file in the sandbox's tmp, a second instance, a stale
 * lock, the exit status when no port is free, and the HTTP routes for settings, Host checks and
 * exit. Helpers hold ports with acceptors opened the way the engine opens its own, and poll
 * /api/test until the engine serves.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "support/engine.hpp"
#include "support/http_client.hpp"

namespace fluxa::test {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Gives back a listening acceptor, or null when bind or listen fails; the port stays held until
// the acceptor is destroyed.
std::unique_ptr<tcp::acceptor> try_listen(asio::io_context& io, std::uint16_t port) {
  auto acc = std::make_unique<tcp::acceptor>(io);
  boost::system::error_code ec;
  acc->open(tcp::v4(), ec);
  // As the engine does: a port whose earlier connections linger in TIME_WAIT is still taken.
  acc->set_option(asio::socket_base::reuse_address(true), ec);
  acc->bind({asio::ip::address_v4::loopback(), port}, ec);
  if (ec) return nullptr;
  acc->listen(16, ec);
  if (ec) return nullptr;
  return acc;
}

// Scans from `from` up to 5999; each probe's acceptor is dropped at once, so a port found free is
// released again on return, and 0 means none is free.
std::uint16_t first_free_port_from(asio::io_context& io, std::uint16_t from) {
  for (std::uint32_t p = from; p <= 5999; ++p)
    if (try_listen(io, static_cast<std::uint16_t>(p))) return static_cast<std::uint16_t>(p);
  return 0;
}

// The lock file in the sandbox's tmp holds the port as decimal text.
std::string lock_content(const Sandbox& sb) { return read_file(sb.tmp() / "ROVoredi2.lock"); }

// Waits until the engine accepts connections (it listens only after start-up).
bool wait_serving(std::uint16_t port) {
  // 200 tries 25 ms apart, about 5 s in all.
  for (int i = 0; i < 200; ++i) {
    if (http_post(port, "/api/test").status == 200) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

TEST(Lifecycle, TakenPortIsSkippedAndWrittenToLock) {
  asio::io_context io;
  // The first free port from 5800 is held by `blocker`, so the engine must skip it and take the
  // next free one.
  std::uint16_t taken = first_free_port_from(io, 5800);
  ASSERT_NE(taken, 0);
  auto blocker = try_listen(io, taken);
  ASSERT_TRUE(blocker);
  std::uint16_t expected = first_free_port_from(io, taken + 1);

  Sandbox sb;
  auto engine = start_engine(sb, sb.root() / "engine", loopback_config_json());
  ASSERT_EQ(engine.port, expected);
  ASSERT_TRUE(wait_serving(engine.port));
  EXPECT_EQ(lock_content(sb), std::to_string(expected));
  auto lines = engine.process->lines();
  ASSERT_GE(lines.size(), 3u);
  // The first output line echoes the loaded config.
  EXPECT_TRUE(lines[0].starts_with("Config { p2s_server: \"127.0.0.1\", p2s_port: 9,")) << lines[0];
  EXPECT_EQ(lines[2], "Default save path: " + sb.home().string() + "/daduverozu/");
}

TEST(Lifecycle, SecondInstanceEndsAndFirstKeepsItsLock) {
  Sandbox sb;
  auto first = start_engine(sb, sb.root() / "a", loopback_config_json());
  ASSERT_NE(first.port, 0);
  ASSERT_TRUE(wait_serving(first.port));

  // Same sandbox, so the same lock file; the second engine still picks a port different from the
  // first, then prints its message and exits 0.
  auto second = start_engine(sb, sb.root() / "b", loopback_config_json());
  EXPECT_NE(second.port, 0);
  EXPECT_NE(second.port, first.port);
  EXPECT_TRUE(second.process->wait_for_line("Another instance is already running."));
  EXPECT_EQ(second.process->wait_exit(), 0);

  // The lock still holds the first engine's port.
  EXPECT_EQ(lock_content(sb), std::to_string(first.port));
  EXPECT_EQ(http_post(first.port, "/api/test").body, "OK");
}

TEST(Lifecycle, StaleLockFileIsTakenAndRewritten) {
  Sandbox sb;
  // A leftover lock with a number no port can have is replaced by the engine's real port.
  write_file(sb.tmp() / "ROVoredi2.lock", "123456789");
  auto engine = start_engine(sb, sb.root() / "e", loopback_config_json());
  ASSERT_NE(engine.port, 0);
  ASSERT_TRUE(wait_serving(engine.port));
  EXPECT_EQ(lock_content(sb), std::to_string(engine.port));
}

TEST(Lifecycle, NoFreePortEndsWithStatusOne) {
  asio::io_context io;
  std::vector<std::unique_ptr<tcp::acceptor>> blockers;
  for (std::uint32_t p = 5800; p <= 5999; ++p)
    if (auto a = try_listen(io, static_cast<std::uint16_t>(p))) blockers.push_back(std::move(a));
  Sandbox sb;
  auto engine = start_engine(sb, sb.root() / "e", loopback_config_json());
  EXPECT_EQ(engine.port, 0);
  EXPECT_EQ(engine.process->wait_exit(), 1);
  // The engine exits with status 1 and names the range in its stderr.log.
  EXPECT_NE(read_file(sb.root() / "e" / "stderr.log").find("No available ports in range 5800-6000\n"),
            std::string::npos);
}

TEST(Lifecycle, RoutesSettingsAndExit) {
  Sandbox sb;
  auto engine = start_engine(sb, sb.root() / "e", loopback_config_json());
  ASSERT_TRUE(wait_serving(engine.port));
  auto p = engine.port;

  struct Case {
    std::string method, target, body;
    int status;
    std::string answer;
  };
  // The cases run in order on one engine, so each getpath checks the setpath before it: an empty
  // path is kept as empty, and invalid UTF-8 is refused without changing the stored path.
  const Case cases[] = {
      {"POST", "/api/test", "", 200, "OK"},
      {"GET", "/api/test", "", 405, ""},
      {"GET", "/api/exit", "", 405, ""},
      {"POST", "/nothing/here", "", 404, "ERR Not Found"},
      {"GET", "/", "", 404, "ERR Not Found"},
      {"POST", "/api/v1/getpath", "", 200, sb.home().string() + "/daduverozu/"},
      {"POST", "/api/v1/setpath", "/media/新しい", 200, "OK"},
      {"POST", "/api/v1/getpath", "", 200, "/media/新しい"},
      {"POST", "/api/v1/setpath", "", 200, "OK"},
      {"POST", "/api/v1/getpath", "", 200, ""},
      {"POST", "/api/v1/setpath", "\xff", 400, "Request body didn't contain valid UTF-8"},
      {"POST", "/api/v1/getpath", "", 200, ""},
      {"POST", "/api/v1/set_p2p_buf_size", "+0", 200, "OK"},
      {"POST", "/api/v1/set_p2p_buf_size", "12\n", 400, "ERR Invalid Number"},
      {"POST", "/api/v1/set_p2p_play_timeout", "18446744073709551615", 200, "OK"},
      {"POST", "/api/v1/set_p2p_play_timeout", "18446744073709551616", 400, "ERR Invalid Number"},
  };
  // "+0" is accepted but a trailing newline is not; 18446744073709551615 is 2^64 - 1, the largest
  // 64-bit value, and one more is refused.
  for (const auto& c : cases) {
    auto r = http_request(p, c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " " << c.body;
    // Bodies of 405 answers are not checked.
    if (c.status != 405) EXPECT_EQ(r.body, c.answer) << c.method << " " << c.target;
    if (c.status == 200) EXPECT_EQ(r.headers["Content-Type"], "text/plain; charset=utf-8");
  }

  // A Host header naming another site gets 403, while localhost with the engine's port is
  // accepted.
  auto rebound = http_request(p, "POST", "/api/test", "", {{"Host", "attacker.example"}});
  EXPECT_EQ(rebound.status, 403);
  EXPECT_EQ(rebound.body, "ERR Forbidden Host");
  EXPECT_EQ(http_request(p, "POST", "/api/test", "", {{"Host", "localhost:" + std::to_string(p)}}).body, "OK");

  auto bye = http_post(p, "/api/exit");
  EXPECT_EQ(bye.status, 200);
  EXPECT_EQ(bye.body, "OK");
  EXPECT_EQ(http_post(p, "/api/test").body, "OK");  // still served during the last second
  // After that last second the process exits with status 0.
  EXPECT_EQ(engine.process->wait_exit(), 0);
}

}  // namespace
}  // namespace fluxa::test
