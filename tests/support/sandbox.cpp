/*
 * Gives each test a fresh, randomly named folder under the system temp directory with xdg, tmp and
 * home subfolders, which use_in_process points this process's environment at and env hands to
 * child processes. The first use_in_process saves the old values and the destructor puts them back
 * before deleting the folder, unless FLUXA_KEEP_SANDBOX is set. Free helpers locate the build
 * folder, read and write files and install engine copies.
 */
#include "support/sandbox.hpp"

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <optional>
#include <stdexcept>

namespace fluxa::test {

namespace {

// Taken before any sandbox points TMPDIR at itself.
const std::filesystem::path& base_dir() {
  // A function-local static is set on the first call only; temp_directory_path reads TMPDIR on
  // POSIX.
  static const std::filesystem::path base = std::filesystem::temp_directory_path();
  return base;
}

void restore(const char* name, const std::optional<std::string>& value) {
  // A variable that was unset before is unset again rather than set to an empty value.
  if (value) ::setenv(name, value->c_str(), 1);
  else ::unsetenv(name);
}

std::optional<std::string> current(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

}  // namespace

Sandbox::Sandbox() {
  std::random_device rd;
  const auto& base = base_dir();
  for (;;) {
    root_ = base / ("fluxa-test-" + std::to_string(rd()));
    // create_directory returns false when the name already exists, so a collision just draws
    // another number.
    if (std::filesystem::create_directory(root_)) break;
  }
  std::filesystem::create_directories(xdg());
  std::filesystem::create_directories(tmp());
  std::filesystem::create_directories(home());
}

Sandbox::~Sandbox() {
  if (saved_env_) {
    restore("XDG_CONFIG_HOME", saved_env_->xdg);
    restore("TMPDIR", saved_env_->tmp);
    restore("HOME", saved_env_->home);
  }
  std::error_code ec;
  // The error_code overload keeps remove_all from throwing out of the destructor.
  if (std::getenv("FLUXA_KEEP_SANDBOX") == nullptr) std::filesystem::remove_all(root_, ec);
}

void Sandbox::use_in_process() {
  // Only the first call saves, so a second call does not record the sandbox's own paths as the
  // originals.
  if (!saved_env_) saved_env_ = SavedEnv{current("XDG_CONFIG_HOME"), current("TMPDIR"), current("HOME")};
  ::setenv("XDG_CONFIG_HOME", xdg().c_str(), 1);
  ::setenv("TMPDIR", tmp().c_str(), 1);
  ::setenv("HOME", home().c_str(), 1);
}

std::map<std::string, std::string> Sandbox::env() const {
  return {{"XDG_CONFIG_HOME", xdg().string()}, {"TMPDIR", tmp().string()}, {"HOME", home().string()}};
}

std::filesystem::path build_dir() { return FLUXA_BUILD_DIR; }

std::string loopback_config_json(std::uint64_t user_id) {
  return R"({"p2s_server":"127.0.0.1","p2s_port":9,"p2p_tcp_server":"127.0.0.1","p2p_udp_server":"127.0.0.1",)"
         R"("p2p_tcp_port":9,"p2p_udp_port":9,"p2p_config":{"user_id":)" +
         std::to_string(user_id) + "}}";
}

std::filesystem::path install_engine(const std::filesystem::path& dir, const std::string& config_json) {
  std::filesystem::create_directories(dir);
  auto exe = dir / "fluxa";
  std::filesystem::copy_file(build_dir() / "fluxa", exe, std::filesystem::copy_options::overwrite_existing);
  write_file(dir / "config.json", config_json);
  return exe;
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::filesystem::path& p, const std::string& content) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
}

}  // namespace fluxa::test
