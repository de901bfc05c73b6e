/*
 * Reads and writes config.json beside the executable, keeping the last successfully loaded
 * configuration in a process-wide value behind a mutex. Parsing is strict: a callback tracks the
 * keys of each open object to catch duplicates, then the six top-level fields and
 * p2p_config.user_id are checked for presence, type and range before any value is copied. Loading
 * replaces the global value only after a complete parse, saving writes the compact form and
 * refuses a read-only target, and get_global_config hands out a copy.
 */
#include "config/config.hpp"

#include <fstream>
#include <limits>
#include <mutex>
#include <set>
#include <sstream>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/file.hpp"
#include "platform/folders.hpp"
#include "util/debug_form.hpp"
#include "util/utf8.hpp"

namespace fluxa::config {
namespace {

using json = nlohmann::json;

std::mutex g_mutex;
Config& global() {
  static Config c;
  return c;
}

// Parses JSON and rejects an object that names a key twice.
Result<json> parse_rejecting_duplicates(std::string_view text) {
  std::vector<std::set<std::string>> seen;
  bool duplicate = false;
  // A stack of key sets, one per open object; a key is checked only against its innermost object,
  // so the same key in sibling or nested objects is allowed. Returning true keeps every value.
  json::parser_callback_t cb = [&](int, json::parse_event_t ev, json& parsed) {
    switch (ev) {
      case json::parse_event_t::object_start: seen.emplace_back(); break;
      case json::parse_event_t::object_end: if (!seen.empty()) seen.pop_back(); break;
      case json::parse_event_t::key:
        if (!seen.empty() && !seen.back().insert(parsed.get<std::string>()).second) duplicate = true;
        break;
      default: break;
    }
    return true;
  };
  // With exceptions off, malformed text yields a discarded value instead of throwing.
  json j = json::parse(text.begin(), text.end(), cb, /*allow_exceptions=*/false);
  if (j.is_discarded()) return make_error("invalid JSON");
  if (duplicate) return make_error("duplicate key");
  return j;
}

Result<std::string> get_string(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return make_error(fmt::format("missing field `{}`", key));
  if (!it->is_string()) return make_error(fmt::format("invalid type for `{}`", key));
  return it->get<std::string>();
}

Result<std::uint64_t> get_unsigned(const json& obj, const char* key, std::uint64_t max) {
  auto it = obj.find(key);
  if (it == obj.end()) return make_error(fmt::format("missing field `{}`", key));
  // Accepts unsigned or non-negative signed integers; 1.0 and -1 both fail as the wrong type.
  if (!it->is_number_unsigned() && !(it->is_number_integer() && it->get<std::int64_t>() >= 0))
    return make_error(fmt::format("invalid type for `{}`", key));
  auto v = it->get<std::uint64_t>();
  // With a max of 65535, 70000 is out of range.
  if (v > max) return make_error(fmt::format("`{}` out of range", key));
  return v;
}

}  // namespace

std::string debug_form(const Config& c) {
  return fmt::format(
      "Config {{ p2s_server: {}, p2s_port: {}, p2p_tcp_server: {}, p2p_udp_server: {}, p2p_tcp_port: {}, "
      "p2p_udp_port: {}, p2p_config: P2PConfig {{ user_id: {} }} }}",
      debug_quoted(c.p2s_server), c.p2s_port, debug_quoted(c.p2p_tcp_server), debug_quoted(c.p2p_udp_server), c.p2p_tcp_port,
      c.p2p_udp_port, c.p2p_config.user_id);
}

std::string to_compact_json(const Config& c) {
  nlohmann::ordered_json j;
  j["p2s_server"] = c.p2s_server;
  j["p2s_port"] = c.p2s_port;
  j["p2p_tcp_server"] = c.p2p_tcp_server;
  j["p2p_udp_server"] = c.p2p_udp_server;
  j["p2p_tcp_port"] = c.p2p_tcp_port;
  j["p2p_udp_port"] = c.p2p_udp_port;
  j["p2p_config"]["user_id"] = c.p2p_config.user_id;
  return j.dump();
}

Result<Config> parse_config(std::string_view text) {
  auto parsed = parse_rejecting_duplicates(text);
  if (!parsed) return parsed.error();
  const json& j = *parsed;
  if (!j.is_object()) return make_error("not an object");

  constexpr std::uint64_t u16max = std::numeric_limits<std::uint16_t>::max();
  constexpr std::uint64_t u64max = std::numeric_limits<std::uint64_t>::max();
  Config c;
  auto p2s_server = get_string(j, "p2s_server");
  auto p2s_port = get_unsigned(j, "p2s_port", u16max);
  auto tcp_server = get_string(j, "p2p_tcp_server");
  auto udp_server = get_string(j, "p2p_udp_server");
  auto tcp_port = get_unsigned(j, "p2p_tcp_port", u16max);
  auto udp_port = get_unsigned(j, "p2p_udp_port", u16max);
  // Errors are reported in this fixed order, so only the first failing field is named; p2p_config
  // is checked only after all six pass.
  for (const Error* e : {p2s_server.ok() ? nullptr : &p2s_server.error(), p2s_port.ok() ? nullptr : &p2s_port.error(),
                         tcp_server.ok() ? nullptr : &tcp_server.error(), udp_server.ok() ? nullptr : &udp_server.error(),
                         tcp_port.ok() ? nullptr : &tcp_port.error(), udp_port.ok() ? nullptr : &udp_port.error()}) {
    if (e != nullptr) return *e;
  }
  auto p2p = j.find("p2p_config");
  if (p2p == j.end()) return make_error("missing field `p2p_config`");
  if (!p2p->is_object()) return make_error("invalid type for `p2p_config`");
  auto user_id = get_unsigned(*p2p, "user_id", u64max);
  if (!user_id) return user_id.error();

  c.p2s_server = *p2s_server;
  // The casts lose nothing, because each port was checked against 65535.
  c.p2s_port = static_cast<std::uint16_t>(*p2s_port);
  c.p2p_tcp_server = *tcp_server;
  c.p2p_udp_server = *udp_server;
  c.p2p_tcp_port = static_cast<std::uint16_t>(*tcp_port);
  c.p2p_udp_port = static_cast<std::uint16_t>(*udp_port);
  c.p2p_config.user_id = *user_id;
  return c;
}

Result<std::filesystem::path> get_config_path() {
  auto exe = platform::executable_path();
  if (!exe) return make_error("cannot determine the executable's path");
  return exe->parent_path() / "config.json";
}

Result<Config> load_config_from(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return make_error("cannot open " + path_to_utf8(path));
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return make_error("cannot read " + path_to_utf8(path));
  // An empty file reaches the parser and fails there as invalid JSON.
  auto c = parse_config(ss.str());
  if (!c) return c.error();
  // The global value changes only after a fully successful parse.
  std::lock_guard lock(g_mutex);
  global() = *c;
  return c;
}

Status save_config_to(const std::filesystem::path& path, const Config& c) {
  // The rename below would replace a read-only file; the user made it read-only to keep it.
  if (platform::is_read_only(path)) return make_error("config file is read-only: " + path_to_utf8(path));
  return platform::replace_file_durably(path, to_compact_json(c));
}

Result<Config> load_config_from_file() {
  auto path = get_config_path();
  if (!path) return path.error();
  return load_config_from(*path);
}

Status save_config_to_file(const Config& c) {
  auto path = get_config_path();
  if (!path) return path.error();
  return save_config_to(*path, c);
}

Config get_global_config() {
  std::lock_guard lock(g_mutex);
  return global();
}

}  // namespace fluxa::config
