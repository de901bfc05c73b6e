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
  // Waits until the child has closed its stdout and every line of it has been read.
  void wait_for_end_of_output(std::chrono::milliseconds timeout);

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

// The port at the end of a "... 127.0.0.1:PORT" line; 0 if none.
std::uint16_t port_from_line(const std::string& line);

// The full path of a program found on PATH; empty if there is none.
std::filesystem::path find_program(const std::string& name);

struct Finished {
  std::optional<int> exit_status;  // nothing on time-out (the program is then killed) or a signal
  std::vector<std::string> lines;  // its stdout, line by line
};
// Runs a program to its end, its stderr going to `stderr_file`.
Finished run_program(const std::filesystem::path& exe, const std::vector<std::string>& args,
                     const std::filesystem::path& stderr_file, std::chrono::seconds timeout = std::chrono::seconds(120));

// Polls `pred` every 50 ms until it holds or `limit` has passed; the last answer.
template <class Pred>
bool eventually(Pred pred, std::chrono::seconds limit = std::chrono::seconds(30)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return pred();
}

}  // namespace fluxa::test
