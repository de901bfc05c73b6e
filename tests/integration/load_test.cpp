// The engine under load: 200 playback requests waiting on one download while control requests
// come in at about 1,000 a second; every answer arrives and is right, memory and threads stay
// bounded. FLUXA_LOAD_SECONDS shortens or lengthens the run (60 by default).
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <iostream>
#include <random>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "config/task_store.hpp"
#include "support/engine.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/reference_servers.hpp"
#include "platform/md5.hpp"

namespace fluxa::test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
// URLs under this prefix name files in the media sandbox; the clip's URL is this prefix plus
// "clip.mp4", and the engine's endpoints take it base64url-encoded.
constexpr const char* kPrefix = "http://media.fluxa.test/";

// "VmRSS" (KiB) or "Threads" of a process.
std::uint64_t proc_status(int pid, const std::string& key) {
  // Reads the process's /proc status file line by line; a process or key that is not there gives
  // 0, since the stream then yields no line or no match.
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key + ":", 0) == 0) return std::stoull(line.substr(key.size() + 1));
  return 0;
}

// One keep-alive connection sending control requests at a steady pace.
struct ControlClient {
  // Written only by the thread running run and read by the test after joining that thread, so
  // plain counters suffice.
  std::uint64_t sent = 0, ok = 0, wrong = 0;
  // Sends one request every 1/per_second seconds until `until`, reconnecting after an error or
  // after a response that does not keep the connection alive; at 125 per second the step is 8000
  // µs.
  void run(std::uint16_t port, const std::string& b64, std::chrono::steady_clock::time_point until, int per_second) {
    asio::io_context io;
    beast::tcp_stream stream(io);
    beast::flat_buffer buf;
    const std::string targets[] = {"/api/test", "/api/v1/get_size/" + b64, "/api/v1/get_task_list",
                                   "/api/v1/get_downloaded_size/" + b64};
    // next advances by a fixed step from the start, not from when each answer arrived, so a slow
    // answer is made up by shorter sleeps afterwards and the average pace holds.
    auto next = std::chrono::steady_clock::now();
    bool connected = false;
    while (std::chrono::steady_clock::now() < until) {
      if (!connected) {
        beast::error_code ec;
        // Closing first drops the socket left by an earlier error, so connect runs on a fresh one.
        stream.socket().close(ec);
        stream.socket().connect({asio::ip::address_v4::loopback(), port}, ec);
        connected = !ec;
        if (!connected) continue;
      }
      // Cycles through the four targets by the count sent so far: request 5 goes to targets[1],
      // request 8 to targets[0].
      const std::string& target = targets[sent % 4];
      http::request<http::string_body> req{http::verb::post, target, 11};
      req.set(http::field::host, "127.0.0.1");
      req.keep_alive(true);
      req.prepare_payload();
      // Counted before the write, so a request that never goes out still counts as sent and then
      // as wrong.
      ++sent;
      beast::error_code ec;
      // The 10 s deadline turns a hung engine into an error, counted as a lost answer, instead of
      // blocking this thread past the end of the run.
      stream.expires_after(std::chrono::seconds(10));
      http::write(stream, req, ec);
      http::response<http::string_body> res;
      if (!ec) http::read(stream, buf, res, ec);
      if (ec) {
        ++wrong;  // a lost answer
        connected = false;
      } else if (res.result_int() == 200 && !res.body().empty()) {
        ++ok;
      } else {
        ++wrong;
      }
      // A response that asks to close forces a reconnect before the next request.
      if (!res.keep_alive()) connected = false;
      next += std::chrono::microseconds(1000000 / per_second);
      std::this_thread::sleep_until(next);
    }
  }
};

TEST(Load, WaitingPlayersAndAThousandControlRequestsASecond) {
  const char* env = std::getenv("FLUXA_LOAD_SECONDS");
  // 60 s when the variable is unset.
  const int seconds = env != nullptr ? std::atoi(env) : 60;
  Sandbox media, seed, player;
  std::mt19937 gen(11);
  // The seeded generator makes the same 3 MiB plus 5 bytes on every run, so a failure can be
  // repeated.
  Bytes content(3 * 1024 * 1024 + 5);
  for (auto& b : content) b = static_cast<std::uint8_t>(gen());
  const std::string all(content.begin(), content.end());
  write_file(media.root() / "clip.mp4", all);
  auto servers = ReferenceServers::start(media.root(), kPrefix, media.root());
  ASSERT_TRUE(servers.up());
  const std::string config = servers.config_json();

  auto engine = start_engine(player, player.root() / "engine", config);
  ASSERT_NE(engine.port, 0);
  const std::uint16_t port = engine.port;
  const std::string url = std::string(kPrefix) + "clip.mp4";
  const std::string b64 = base64url(url);
  // The engine may still be starting, so this waits until /api/test answers 200 before any other
  // request.
  ASSERT_TRUE(eventually([&] { return http_post(port, "/api/test").status == 200; }));
  ASSERT_EQ(http_post(port, "/api/v1/setpath", (player.home() / "v").string()).body, "OK");
  // The task is created while no engine holds the file, so the playback requests below cannot be
  // served yet.
  ASSERT_EQ(http_post(port, "/api/v1/create/" + b64).body, "OK");
  const int pid = engine.process->pid();
  // Baselines taken after setup, so the limits checked at the end measure only what the load adds.
  const std::uint64_t rss_before = proc_status(pid, "VmRSS"), threads_before = proc_status(pid, "Threads");

  // No seeder yet: every playback request waits.
  const auto start = std::chrono::steady_clock::now();
  const auto until = start + std::chrono::seconds(seconds);
  std::atomic<int> players_right{0}, players_wrong{0};
  std::vector<std::thread> players;
  for (int i = 0; i < 200; ++i) {
    players.emplace_back([&, i] {
      // Spreads the 200 start offsets over the file: player 1 starts at 15731, player 2 at 31462;
      // the modulus keeps from + 999 inside the content.
      std::uint64_t from = (static_cast<std::uint64_t>(i) * 15731) % (all.size() - 1000);
      auto r = http_request(port, "GET", "/p2p/" + b64, "",
                            {{"Range", "bytes=" + std::to_string(from) + "-" + std::to_string(from + 999)},
                             {"Connection", "close"}});
      (r.status == 206 && r.body == all.substr(from, 1000) ? players_right : players_wrong)++;
    });
  }
  std::vector<ControlClient> clients(8);
  std::vector<std::thread> control;
  // 8 clients at 125 a second give 1000 a second in all; each thread writes only its own element
  // of clients.
  for (auto& cl : clients) control.emplace_back([&] { cl.run(port, b64, until, 125); });

  // The seeder comes up part-way through; the waiting players are then answered.
  std::uint64_t rss_max = rss_before, threads_max = threads_before;
  std::optional<EngineProcess> seeder;
  // Samples the engine's memory and thread count every 500 ms, keeping the peaks.
  while (std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    rss_max = std::max(rss_max, proc_status(pid, "VmRSS"));
    threads_max = std::max(threads_max, proc_status(pid, "Threads"));
    // The seeder starts after min(10, seconds / 3) seconds: 10 s on the default 60 s run, 2 s on a
    // 6 s run; !seeder makes it happen once.
    if (!seeder && std::chrono::steady_clock::now() - start > std::chrono::seconds(std::min(10, seconds / 3))) {
      auto file = seed.home() / "clip.mp4";
      write_file(file, all);
      // Comes before add_task so the task goes into the store the seeder engine uses.
      seed.use_in_process();
      // Registered as finished with its md5 and size, so the seeder can offer the whole file at
      // once.
      ASSERT_TRUE(config::add_task(file.string(), url, md5(content), content.size(), config::TaskStatus::Finished).ok());
      seeder = start_engine(seed, seed.root() / "engine", config);
    }
  }
  // Control threads stop by themselves at `until`; players end when their one request is answered
  // or fails.
  for (auto& th : control) th.join();
  for (auto& th : players) th.join();

  std::uint64_t sent = 0, ok = 0, wrong = 0;
  for (const auto& cl : clients) sent += cl.sent, ok += cl.ok, wrong += cl.wrong;
  // max(seconds, 1) keeps the rate printable when the run length is 0.
  std::cout << sent << " control requests in " << seconds << " s (" << sent / std::max(seconds, 1) << "/s), " << wrong
            << " wrong or lost; 200 waiting players: " << players_right << " right; engine RSS " << rss_before
            << " -> max " << rss_max << " KiB, threads " << threads_before << " -> max " << threads_max << "\n";
  EXPECT_EQ(players_right.load(), 200);
  EXPECT_EQ(wrong, 0u);
  // At least 800 requests a second, four fifths of the target pace, must have gone out.
  EXPECT_GT(sent, static_cast<std::uint64_t>(seconds) * 800);
  // VmRSS is in KiB, so 200 * 1024 is 200 MiB.
  EXPECT_LT(rss_max, rss_before + 200 * 1024);  // bounded: well under 200 MiB more
  EXPECT_LE(threads_max, threads_before + 4);   // waiting players hold no thread
  EXPECT_TRUE(engine.process->running());
}

}  // namespace
}  // namespace fluxa::test
