/*
 * POSIX forms of the known folders, read from environment variables with fixed fallbacks.
 */
#include "platform/folders.hpp"

#include <cstdlib>
#include <system_error>

namespace fluxa::platform {
namespace {

// An unset or empty variable counts as absent, so an empty XDG_CONFIG_HOME falls through to HOME.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

}  // namespace

std::optional<std::filesystem::path> app_data_root() {
  if (auto xdg = env("XDG_CONFIG_HOME")) return std::filesystem::path(*xdg);
  if (auto home = env("HOME")) return std::filesystem::path(*home) / ".config";
  return std::nullopt;
}

std::filesystem::path temp_dir() {
  if (auto tmp = env("TMPDIR")) return std::filesystem::path(*tmp);
  return "/tmp";
}

std::optional<std::filesystem::path> executable_path() {
  std::error_code ec;
  // /proc/self/exe is a Linux link to the running executable; where it is missing or unreadable
  // the result is nothing.
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return p;
}

std::string default_save_path() {
  // Without HOME the path starts at the root: "" + "/daduverozu/" gives "/daduverozu/".
  std::string home = env("HOME").value_or("");
  return home + "/daduverozu/";
}

}  // namespace fluxa::platform
