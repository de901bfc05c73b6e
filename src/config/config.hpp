#pragma once
// config.json beside the executable and the process-wide configuration.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace fluxa::config {

// A reserved name: a build without configuration never reaches anything real.
inline constexpr std::string_view kBuiltInHost = "p2p.fluxa-engine.example";

struct P2PConfig {
  std::uint64_t user_id = 0;
  bool operator==(const P2PConfig&) const = default;
};

struct Config {
  std::string p2s_server{kBuiltInHost};
  std::uint16_t p2s_port = 17268;
  std::string p2p_tcp_server{kBuiltInHost};
  std::string p2p_udp_server{kBuiltInHost};
  std::uint16_t p2p_tcp_port = 8000;
  std::uint16_t p2p_udp_port = 8000;
  P2PConfig p2p_config;
  bool operator==(const Config&) const = default;
};

std::string debug_form(const Config& c);

// The compact file form: no space, indentation or newline anywhere.
std::string to_compact_json(const Config& c);
// Strict reading: all seven keys, no key twice, numbers in range, right types.
Result<Config> parse_config(std::string_view text);

Result<std::filesystem::path> get_config_path();
Result<Config> load_config_from_file();
Status save_config_to_file(const Config& c);

// The same, at a given path (the public pair uses get_config_path).
Result<Config> load_config_from(const std::filesystem::path& path);
Status save_config_to(const std::filesystem::path& path, const Config& c);

Config get_global_config();

}  // namespace fluxa::config
