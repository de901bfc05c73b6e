#pragma once
// A child process with its stdout read line by line (stderr goes to a file).
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <condition_variable>

namespace fluxa::test {

class Process {
 public:
  Process(const std::filesystem::path& exe, const std::vector<std::string>& args,
          const std::map<std::string, std::string>& extra_env, const std::filesystem::path& stderr_file);
  ~Process();  // kills the child if it still runs
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  int pid() const { return pid_; }

  // Waits for a stdout line that starts with `prefix`; returns the whole line.
  std::optional<std::string> wait_for_line(const std::string& prefix,
                                           std::chrono::milliseconds timeout = std::chrono::seconds(10));
  std::vector<std::string> lines();

  // Waits for the child to end; its exit status, or nothing on time-out or a signal.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  bool running();
  void kill_now();  // SIGKILL

 private:
  void read_loop(int fd);

  int pid_ = -1;
  std::optional<int> status_;
  bool reaped_ = false;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  bool eof_ = false;
};

// Starts an engine copy and waits for its "Server running at" line; returns the port (0 if none).
std::uint16_t port_from_line(const std::string& line);

}  // namespace fluxa::test
