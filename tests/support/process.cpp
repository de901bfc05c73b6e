/*
 * Starts a child program with its stdout on a pipe and stderr appended to a file, and gathers that
 * stdout into lines on a reader thread. The constructor spawns the child and starts read_loop,
 * which fills lines_ and sets eof_ under mu_ and wakes waiters through cv_. wait_exit and running
 * poll waitpid and cache the result in reaped_ and status_, so the child is reaped once; the
 * destructor kills, reaps and then joins the reader, in that order.
 */
#include "support/process.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace fluxa::test {

Process::Process(const std::filesystem::path& exe, const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& extra_env, const std::filesystem::path& stderr_file) {
  int pipefd[2];
  // O_CLOEXEC keeps the read end out of the child; the write end reaches it only as fd 1, since
  // dup2 leaves the new descriptor open across exec.
  if (::pipe2(pipefd, O_CLOEXEC) != 0) throw std::runtime_error("pipe");

  std::map<std::string, std::string> env;
  // The parent's environment goes into a map so an extra_env entry replaces a same-named variable
  // instead of adding a second one; entries with no '=' are dropped.
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : extra_env) env[k] = v;
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> argv_strings{exe.string()};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, stderr_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // posix_spawn takes exe as a path with no PATH search and returns an error number instead of
  // setting errno, hence strerror(rc).
  int rc = ::posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(pipefd[1]);
  if (rc != 0) {
    ::close(pipefd[0]);
    throw std::runtime_error(std::string("spawn: ") + std::strerror(rc));
  }
  // The parent closed its write end above, so read_loop sees end of file once the child's stdout
  // closes; the thread captures this and is joined in the destructor.
  reader_ = std::thread([this, fd = pipefd[0]] { read_loop(fd); });
}

Process::~Process() {
  if (running()) kill_now();
  wait_exit(std::chrono::seconds(5));
  if (reader_.joinable()) reader_.join();
}

void Process::read_loop(int fd) {
  std::string partial;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Bytes are kept across reads, so a line split over two reads is stored whole, without its
    // '\n'.
    partial.append(buf, static_cast<std::size_t>(n));
    std::size_t nl;
    while ((nl = partial.find('\n')) != std::string::npos) {
      std::lock_guard lock(mu_);
      lines_.push_back(partial.substr(0, nl));
      partial.erase(0, nl + 1);
      cv_.notify_all();
    }
  }
  ::close(fd);
  std::lock_guard lock(mu_);
  if (!partial.empty()) lines_.push_back(partial);
  eof_ = true;
  cv_.notify_all();
}

std::optional<std::string> Process::wait_for_line(const std::string& prefix, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  std::optional<std::string> found;
  // The predicate runs before any wait and rescans every line so far, so a line that came before
  // the call is found; it returns the first match, or stops early with nothing at end of output.
  cv_.wait_for(lock, timeout, [&] {
    for (const auto& l : lines_)
      if (l.rfind(prefix, 0) == 0) {
        found = l;
        return true;
      }
    return eof_;
  });
  return found;
}

void Process::wait_for_end_of_output(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, timeout, [&] { return eof_; });
}

std::vector<std::string> Process::lines() {
  std::lock_guard lock(mu_);
  return lines_;
}

std::optional<int> Process::wait_exit(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!reaped_) {
    int st = 0;
    // WNOHANG makes this a poll, repeated every 20 ms until the deadline; a child ended by a
    // signal is reaped but leaves status_ empty.
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      if (WIFEXITED(st)) status_ = WEXITSTATUS(st);
      break;
    }
    if (r < 0) break;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return status_;
}

bool Process::running() {
  if (reaped_) return false;
  int st = 0;
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    reaped_ = true;
    if (WIFEXITED(st)) status_ = WEXITSTATUS(st);
    return false;
  }
  return r == 0;
}

void Process::kill_now() {
  // No signal is sent after reaping, as the pid may by then belong to another process.
  if (!reaped_) ::kill(pid_, SIGKILL);
}

std::uint16_t port_from_line(const std::string& line) {
  auto colon = line.rfind(':');
  if (colon == std::string::npos) return 0;
  return static_cast<std::uint16_t>(std::stoul(line.substr(colon + 1)));
}

std::filesystem::path find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    auto end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::filesystem::path candidate = std::filesystem::path(dirs.substr(start, end - start)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return {};
}

Finished run_program(const std::filesystem::path& exe, const std::vector<std::string>& args,
                     const std::filesystem::path& stderr_file, std::chrono::seconds timeout) {
  Process p(exe, args, {}, stderr_file);
  Finished f;
  f.exit_status = p.wait_exit(timeout);
  // A signal-ended child also yields no status but no longer runs, so only a child still alive
  // after the time-out is killed.
  if (!f.exit_status && p.running()) p.kill_now();
  p.wait_exit(std::chrono::seconds(5));
  p.wait_for_end_of_output(std::chrono::seconds(5));
  f.lines = p.lines();
  return f;
}

}  // namespace fluxa::test
