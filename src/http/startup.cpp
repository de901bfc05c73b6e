/*
 * Brings the local HTTP engine up and keeps it running until the process ends. run_engine builds
 * one io_context, spawns start on it and runs it on rt::worker_count() threads. start loads the
 * config, binds the first free loopback port in kFirstPort..kLastPort, takes the single-instance
 * lock and restores the network session's tasks. It then builds the route table and finally
 * listens and hands the acceptor to serve. start reports an early ending through the exit_status
 * it shares by reference with run_engine, which returns that value once io runs out of work. The
 * /api/exit route ends the process through end_process instead of stopping io.
 */
#include "http/startup.hpp"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "config/config.hpp"
#include "http/connection.hpp"
#include "http/playback.hpp"
#include "http/settings_routes.hpp"
#include "http/task_routes.hpp"
#include "platform/file_lock.hpp"
#include "platform/folders.hpp"
#include "platform/listener.hpp"
#include "util/debug_form.hpp"
#include "util/log.hpp"
#include "util/runtime.hpp"
#include "util/utf8.hpp"

namespace fluxa::http {
namespace {

namespace asio = boost::asio;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Joined to the platform temp directory in take_instance_lock, so every instance on the machine
// contends for the same file.
constexpr const char* kLockFileName = "ROVoredi2.lock";

// Start-up lines go to stdout, which is often a pipe: flush each one.
void print_line(const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

// Flushes every spdlog logger and both C streams first, because _Exit runs no destructors, atexit
// handlers or stream flushes; the lock file kept in take_instance_lock is therefore released only
// by the process ending.
[[noreturn]] void end_process(int status) {
  spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

// Runs detached, so the handler that spawned it can return its reply; the one-second wait gives
// that reply time to be written before the process ends with status 0.
asio::awaitable<void> exit_later() {
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::seconds(1));
  co_await t.async_wait(asio::use_awaitable);
  end_process(0);
}

asio::awaitable<Response> _app_exit(std::shared_ptr<FluxaServer>, RouteContext ctx) {
  // Spawned on the handler's own executor and not awaited; the handler answers "OK" at once with
  // the request's HTTP version.
  asio::co_spawn(co_await asio::this_coro::executor, exit_later(), asio::detached);
  co_return text_response(http::status::ok, "OK", ctx.request.version());
}

// Answers any request that matches no route in build_routes with 404.
asio::awaitable<Response> _fallback(std::shared_ptr<FluxaServer>, RouteContext ctx) {
  co_return text_response(http::status::not_found, "ERR Not Found", ctx.request.version());
}

std::optional<std::pair<std::uint16_t, tcp::acceptor>> choose_port(asio::io_context& io) {
  // The counter is 32-bit so that `port <= kLastPort` cannot wrap around even if kLastPort were
  // 65535; the first port that binds wins, and every earlier failed acceptor is closed when it
  // goes out of scope.
  for (std::uint32_t port = kFirstPort; port <= kLastPort; ++port) {
    if (auto acc = try_bind_port(io, static_cast<std::uint16_t>(port)))
      return std::pair{static_cast<std::uint16_t>(port), std::move(*acc)};
  }
  return std::nullopt;
}

enum class LockOutcome { Held, AnotherInstance };

// Takes the single-instance lock and writes the port into it; the file stays open and locked
// for the life of the process.
LockOutcome take_instance_lock(std::uint16_t port) {
  // The port was bound before this call, so the port written below is one this process already
  // holds.
  auto path = platform::temp_dir() / kLockFileName;
  log::get("fluxa")->debug("Lock file: {}", debug_quoted(path_to_utf8(path)));
  auto file = platform::LockedFile::open(path);
  if (!file) {
    std::fprintf(stderr, "Failed to open lock file: %s\n", file.error().message.c_str());
    end_process(1);
  }
  std::string error;
  // Another instance is not an error: the caller ends this process's work with status 0, while a
  // lock that fails for any other reason ends the process at once with status 1.
  switch ((*file)->try_lock(error)) {
    case platform::LockedFile::Outcome::HeldElsewhere:
      print_line("Another instance is already running.\n");
      return LockOutcome::AnotherInstance;
    case platform::LockedFile::Outcome::Failed:
      std::fprintf(stderr, "Failed to acquire lock: %s\n", error.c_str());
      end_process(1);
    case platform::LockedFile::Outcome::Locked: break;
  }
  if (auto st = (*file)->replace_content(std::to_string(port)); !st) {
    std::fprintf(stderr, "Failed to write lock file: %s\n", st.error().message.c_str());
    end_process(1);
  }
  // Function-local static, so the open locked file outlives this call; end_process never destroys
  // it, so the lock lasts exactly as long as the process.
  static std::unique_ptr<platform::LockedFile> held;  // released only by the end of the process
  held = std::move(*file);
  return LockOutcome::Held;
}

// The start-up sequence after the runtime and logging exist. Sets `exit_status` when it ends
// the process's work early.
asio::awaitable<void> start(asio::io_context& io, int& exit_status) {
  (void)config::load_config_from_file();  // a missing or broken file means the defaults
  // The config is printed whether it came from the file or from the defaults.
  print_line(config::debug_form(config::get_global_config()) + "\n");

  auto chosen = choose_port(io);
  if (!chosen) {
    std::fputs("No available ports in range 5800-6000\n", stderr);
    exit_status = 1;
    co_return;
  }
  // port and acceptor refer into the optional, so the acceptor can later be moved into serve
  // without a copy.
  auto& [port, acceptor] = *chosen;
  print_line(fmt::format("Server running at http://127.0.0.1:{}\n", port));

  // The lock is taken after a port is bound, so a second instance also binds a port of its own
  // before finding the lock held; returning leaves that acceptor to close with this frame.
  if (take_instance_lock(port) == LockOutcome::AnotherInstance) {
    exit_status = 0;
    co_return;
  }

  auto session = net::NetworkSession::create(io.get_executor());
  if (!session) {
    std::fprintf(stderr, "Failed to create the network session: %s\n", session.error().message.c_str());
    exit_status = 1;
    co_return;
  }
  (*session)->init_upload_tasks();
  co_await (*session)->init_download_tasks();

  auto state = std::make_shared<FluxaServer>(*session, platform::default_save_path());
  print_line("Default save path: " + state->save_path() + "\n");
  std::shared_ptr<const Router> router = build_routes();

  boost::system::error_code ec;
  // Listening only starts after the session and routes are ready; until here the port is bound but
  // takes no connections.
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    std::fprintf(stderr, "Failed to listen on 127.0.0.1:%u: %s\n", port, ec.message().c_str());
    exit_status = 1;
    co_return;
  }
  // serve keeps io busy from here on, so run_engine's io->run calls do not return and start's
  // exit_status stays 0.
  asio::co_spawn(io, serve(std::move(acceptor), router, state), asio::detached);
}

}  // namespace

// Any failure returns nullopt and the local acceptor's destructor closes the half-set-up socket.
std::optional<tcp::acceptor> try_bind_port(asio::io_context& io, std::uint16_t port) {
  tcp::acceptor acc(io);
  boost::system::error_code ec;
  acc.open(tcp::v4(), ec);
  if (ec) return std::nullopt;
  // Applied between open and bind, the only point where a socket option can still change how bind
  // behaves.
  platform::set_exclusive_reuse(acc);
  acc.bind({asio::ip::address_v4::loopback(), port}, ec);
  if (ec) return std::nullopt;
  return acc;
}

std::shared_ptr<Router> build_routes() {
  using http::verb;
  auto r = std::make_shared<Router>();
  // Marks the routes whose request body must be valid UTF-8 text; the other routes take their
  // input only from the path.
  Router::Options text_body{.body_must_be_utf8 = true};
  r->add(verb::post, "/api/test", _api_test);
  r->add(verb::post, "/api/exit", _app_exit);
  r->add(verb::post, "/api/v1/setpath", _setpath, text_body);
  r->add(verb::post, "/api/v1/getpath", _getpath);
  r->add(verb::post, "/api/v1/set_p2p_play_timeout", _set_p2p_play_timeout, text_body);
  r->add(verb::post, "/api/v1/set_p2p_buf_size", _set_p2p_buf_size, text_body);
  // The :base64_url segment reaches the handler as RouteContext::param and is decoded by
  // decode_task_url.
  r->add(verb::post, "/api/v1/create/:base64_url", _api_v1_create);
  r->add(verb::post, "/api/v1/pause/:base64_url", _api_v1_pause);
  r->add(verb::post, "/api/v1/resume/:base64_url", _api_v1_resume);
  r->add(verb::post, "/api/v1/cancel/:base64_url", _api_v1_cancel);
  r->add(verb::post, "/api/v1/delete/:base64_url", _api_v1_delete);
  r->add(verb::post, "/api/v1/get_download_speed/:base64_url", _api_v1_get_download_speed);
  r->add(verb::post, "/api/v1/get_size/:base64_url", _api_v1_get_size);
  r->add(verb::post, "/api/v1/get_downloaded_size/:base64_url", _api_v1_get_downloaded_size);
  r->add(verb::post, "/api/v1/get_task_list", _api_v1_get_task_list);
  r->add(verb::get, "/p2p/:base64_url", _p2p_play);
  r->set_fallback(_fallback);
  return r;
}

int run_engine() {
  std::unique_ptr<asio::io_context> io;
  try {
    // The concurrency hint equals the number of threads that will call run; a failure here happens
    // before logging exists, so it goes straight to stderr.
    io = std::make_unique<asio::io_context>(static_cast<int>(rt::worker_count()));
  } catch (const std::exception&) {
    std::fputs("Failed building the Runtime\n", stderr);
    return 1;
  }
  log::init();

  int exit_status = 0;
  // Spawned before any thread runs, so start is the first work io sees; once start ends early with
  // nothing else pending, run returns on every thread.
  asio::co_spawn(*io, start(*io, exit_status), asio::detached);

  std::vector<std::thread> workers;
  // Starts at 1 because the calling thread is the last runner, so a worker_count of 1 adds no
  // threads.
  for (unsigned i = 1; i < rt::worker_count(); ++i) workers.emplace_back([&io] { io->run(); });
  io->run();
  // All workers are joined before exit_status is read, so the value start wrote is final.
  for (auto& t : workers) t.join();
  return exit_status;
}

}  // namespace fluxa::http
