/*
 * Creates the fuzz targets' private temporary folder once per process and points the environment
 * at it and at loopback before returning it.
 */
#include "fuzz_env.hpp"

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace fluxa::fuzz {

const std::filesystem::path& sandbox() {
  static const std::filesystem::path root = [] {
    // mkdtemp rewrites the XXXXXX in place, so tmpl holds the created folder's name afterwards.
    std::string tmpl = (std::filesystem::temp_directory_path() / "fluxa-fuzz-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
    std::filesystem::path p(tmpl);
    for (const char* sub : {"xdg", "tmp", "home"}) std::filesystem::create_directories(p / sub);
    ::setenv("XDG_CONFIG_HOME", (p / "xdg").c_str(), 1);
    ::setenv("TMPDIR", (p / "tmp").c_str(), 1);
    ::setenv("HOME", (p / "home").c_str(), 1);
    ::setenv("FLUXA_ROUTE_PROBE", "127.0.0.1:9", 1);
    return p;
  }();
  return root;
}

}  // namespace fluxa::fuzz
