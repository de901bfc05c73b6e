#pragma once
// Every test gets its own folders: app data (XDG_CONFIG_HOME), TMPDIR and HOME, and for an
// engine its own copy of the binary with its own config.json.
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace fluxa::test {

class Sandbox {
 public:
  Sandbox();
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path xdg() const { return root_ / "xdg"; }
  std::filesystem::path tmp() const { return root_ / "tmp"; }
  std::filesystem::path home() const { return root_ / "home"; }

  // Points this process's XDG_CONFIG_HOME, TMPDIR and HOME at the sandbox (unit tests).
  // Restored when the sandbox goes.
  void use_in_process();
  // The environment a child process of this sandbox runs with.
  std::map<std::string, std::string> env() const;

 private:
  struct SavedEnv {
    std::optional<std::string> xdg, tmp, home;
  };
  std::filesystem::path root_;
  std::optional<SavedEnv> saved_env_;
};

// The build folder (where build/fluxa and the servers are).
std::filesystem::path build_dir();

// A loopback-only config.json: servers at 127.0.0.1 on ports nobody answers.
std::string loopback_config_json(std::uint64_t user_id = 0);

// Copies build/fluxa into `dir` and writes `config_json` beside it; returns the copy's path.
std::filesystem::path install_engine(const std::filesystem::path& dir, const std::string& config_json);

std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, const std::string& content);

}  // namespace fluxa::test
