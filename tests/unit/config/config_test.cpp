/*
 * Tests config parsing, compact JSON output, the global config and saving: the full config in
 * kFull round-trips byte for byte, malformed variants are each rejected, a failed load leaves the
 * global config alone, and saving replaces a file whole or fails without touching a read-only one.
 */
#include <gtest/gtest.h>

#include "config/config.hpp"
#include "platform/file.hpp"
#include "support/sandbox.hpp"

namespace fluxa::config {
namespace {

using test::read_file;
using test::write_file;

// user_id is 18446744073709551615, the largest 64-bit unsigned value, so the round trip covers the
// top of its range.
constexpr const char* kFull =
    R"({"p2s_server":"127.0.0.1","p2s_port":17268,"p2p_tcp_server":"a","p2p_udp_server":"b",)"
    R"("p2p_tcp_port":8000,"p2p_udp_port":8001,"p2p_config":{"user_id":18446744073709551615}})";

TEST(Config, CompactFormOfDefaults) {
  EXPECT_EQ(to_compact_json(Config{}),
            R"({"p2s_server":"p2p.fluxa-engine.example","p2s_port":17268,"p2p_tcp_server":"p2p.fluxa-engine.example",)"
            R"("p2p_udp_server":"p2p.fluxa-engine.example","p2p_tcp_port":8000,"p2p_udp_port":8000,)"
            R"("p2p_config":{"user_id":0}})");
  EXPECT_EQ(kBuiltInHost.size(), 24u);
}

TEST(Config, ParseWriteRoundTrip) {
  auto c = parse_config(kFull);
  ASSERT_TRUE(c.ok()) << c.error().message;
  EXPECT_EQ(c->p2p_udp_server, "b");
  EXPECT_EQ(c->p2p_udp_port, 8001);
  EXPECT_EQ(c->p2p_config.user_id, 18446744073709551615ull);
  // Equality with kFull shows the output keeps this key order and has no spaces.
  EXPECT_EQ(to_compact_json(*c), kFull);
}

TEST(Config, AcceptsExtraKeysAndAnyOrder) {
  auto c = parse_config(
      R"( { "p2p_config" : {"user_id": 7, "x": 1}, "extra": [1,2], "p2p_udp_port":1,"p2p_tcp_port":2,)"
      R"("p2p_udp_server":"u","p2p_tcp_server":"t","p2s_port":3,"p2s_server":"s" } )");
  ASSERT_TRUE(c.ok()) << c.error().message;
  EXPECT_EQ(c->p2p_config.user_id, 7u);
  EXPECT_EQ(c->p2s_port, 3);
}

TEST(Config, Rejections) {
  std::string full = kFull;
  auto replace = [&](const std::string& from, const std::string& to) {
    std::string s = full;
    // Each case changes one substring of kFull, so every case differs from a valid config in one
    // way only.
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"missing key", replace(R"("p2p_tcp_port":8000,)", "")},
      {"port above u16", replace(R"("p2s_port":17268)", R"("p2s_port":70000)")},
      {"negative port", replace(R"("p2s_port":17268)", R"("p2s_port":-1)")},
      {"fractional port", replace(R"("p2s_port":17268)", R"("p2s_port":80.0)")},
      {"user_id as string", replace(R"("user_id":18446744073709551615)", R"("user_id":"5")")},
      {"user_id above u64", replace(R"("user_id":18446744073709551615)", R"("user_id":18446744073709551616)")},
      {"missing user_id", replace(R"({"user_id":18446744073709551615})", "{}")},
      {"p2p_config not object", replace(R"({"user_id":18446744073709551615})", "5")},
      {"host as number", replace(R"("p2p_tcp_server":"a")", R"("p2p_tcp_server":1)")},
      {"duplicate key", replace(R"("p2s_port":17268)", R"("p2s_port":17268,"p2s_port":1)")},
      {"duplicate nested key", replace(R"("user_id":18446744073709551615)", R"("user_id":1,"user_id":2)")},
      {"not json", "{"},
      {"not an object", "[]"},
      {"invalid utf-8", replace(R"("a")", "\"\xff\"")},
  };
  // Each failure names its case, so the message shows which variant was accepted.
  for (const auto& [name, text] : cases) EXPECT_FALSE(parse_config(text).ok()) << name;
}

TEST(Config, LoadReplacesGlobalOnlyOnSuccess) {
  test::Sandbox sb;
  auto path = sb.root() / "config.json";
  // A config with only one key fails, so the global config stays default; this check holds only
  // while no earlier load in this process has succeeded.
  write_file(path, R"({"p2s_server":"x"})");
  EXPECT_FALSE(load_config_from(path).ok());
  EXPECT_EQ(get_global_config(), Config{});
  EXPECT_FALSE(load_config_from(sb.root() / "absent.json").ok());

  write_file(path, kFull);
  Config before = get_global_config();
  ASSERT_TRUE(load_config_from(path).ok());
  EXPECT_EQ(before, Config{});  // copies taken earlier keep the old values
  EXPECT_EQ(get_global_config().p2p_udp_server, "b");
}

TEST(Config, SaveReplacesLongerFileWhole) {
  test::Sandbox sb;
  auto path = sb.root() / "config.json";
  // 4000 leading spaces make the old file longer than the new text, so any bytes left past the new
  // end would show in the comparison.
  write_file(path, std::string(4000, ' ') + kFull);
  Config c;
  c.p2p_config.user_id = 42;
  ASSERT_TRUE(save_config_to(path, c).ok());
  EXPECT_EQ(read_file(path), to_compact_json(c));
  EXPECT_FALSE(std::filesystem::exists(sb.root() / "config.json.tmp"));
}

TEST(Config, SaveToReadOnlyFileFailsAndKeepsIt) {
  test::Sandbox sb;
  auto path = sb.root() / "config.json";
  write_file(path, kFull);
  std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::group_read);
  EXPECT_FALSE(save_config_to(path, Config{}).ok());
  EXPECT_EQ(read_file(path), kFull);
}

TEST(Config, DebugForm) {
  EXPECT_EQ(debug_form(*parse_config(kFull)),
            R"(Config { p2s_server: "127.0.0.1", p2s_port: 17268, p2p_tcp_server: "a", p2p_udp_server: "b", )"
            R"(p2p_tcp_port: 8000, p2p_udp_port: 8001, p2p_config: P2PConfig { user_id: 18446744073709551615 } })");
}

}  // namespace
}  // namespace fluxa::config
