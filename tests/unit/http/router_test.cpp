/*
 * Table tests for the HTTP helpers: strict decimal parsing, percent decoding, UTF-8 checks, task
 * URL decoding, loopback Host checks and Range parsing against a file size and a buffer size.
 */
#include <gtest/gtest.h>

#include "http/router.hpp"
#include "http/playback.hpp"
#include "http/settings_routes.hpp"
#include "http/task_lookup.hpp"

namespace fluxa::http {
namespace {

TEST(ParseDecimal, Cases) {
  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases = {
      {"0", 0},
      {"+42", 42},
      {"007", 7},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-1", std::nullopt},
      {"12\n", std::nullopt},
      {" 12", std::nullopt},
      {"1e3", std::nullopt},
      {"++1", std::nullopt},
  };
  // Only one leading '+' and digits are accepted; leading zeros are fine, and one past the 64-bit
  // maximum fails rather than wrapping.
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_u64_decimal(text), want) << text;
}

TEST(PercentDecode, Cases) {
  EXPECT_EQ(percent_decode("a%2Fb%41"), "a/bA");
  EXPECT_EQ(percent_decode("plain_-"), "plain_-");
  // A '%' needs two hex digits after it: a cut escape or non-hex digits fail.
  EXPECT_EQ(percent_decode("%4"), std::nullopt);
  EXPECT_EQ(percent_decode("%zz"), std::nullopt);
}

TEST(Utf8, Cases) {
  EXPECT_TRUE(is_valid_utf8("abc"));
  EXPECT_TRUE(is_valid_utf8("\xe6\x96\x87\xf0\x9f\x98\x80"));
  EXPECT_FALSE(is_valid_utf8("\xff"));
  EXPECT_FALSE(is_valid_utf8("\xe6\x96"));       // cut
  EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));       // overlong
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));   // surrogate
  EXPECT_FALSE(is_valid_utf8("\xf4\x90\x80\x80"));  // past U+10FFFF
}

TEST(DecodeTaskUrl, StrictUrlSafeBase64) {
  const std::pair<const char*, const char*> good[] = {
      {"aHR0cDovL2gvdi5tcDQ", "http://h/v.mp4"}, {"", ""}, {"aGk", "hi"}, {"5Lit", "\xe4\xb8\xad"}};
  for (const auto& [in, out] : good) {
    auto r = decode_task_url(in);
    ASSERT_TRUE(r.ok()) << in;
    EXPECT_EQ(*r, out);
  }
  // Padding, the standard alphabet, a dangling character, leftover bits, bytes that are not
  // UTF-8, a percent escape passed on undecoded.
  for (const char* in : {"aHR0cA==", "ab+c", "ab/c", "abcde", "aGj", "__8", "a b", "aGk%3D"})
    EXPECT_FALSE(decode_task_url(in).ok()) << in;
}

TEST(LoopbackHost, Cases) {
  for (const char* h : {"127.0.0.1", "127.0.0.1:5800", "localhost", "localhost:5801", "[::1]", "[::1]:5800"})
    EXPECT_TRUE(is_loopback_host(h)) << h;
  for (const char* h : {"evil.example", "evil.example:5800", "127.0.0.2", "localhost.evil", "[::1]x", "", "[::2]"})
    EXPECT_FALSE(is_loopback_host(h)) << h;
}

TEST(ParseRange, Cases) {
  struct Case {
    const char* value;
    std::uint64_t size, buf;
    std::optional<ByteRange> want;
  };
  // An open end is capped at start + buf - 1 and at size - 1: "bytes=0-" with buf 524288 gives
  // 0-524287, and "bytes=999-" with size 1000 gives 999-999. An explicit end past the file fails
  // rather than being cut, and a non-numeric end acts as an open one, so "bytes=10-x" gives
  // 10-999.
  const Case cases[] = {
      {"bytes=0-", 10000000, 524288, ByteRange{0, 524287}},
      {"bytes=100-199", 10000000, 524288, ByteRange{100, 199}},
      {"bytes=0-99999999", 1000, 524288, std::nullopt},
      {"bytes=999-", 1000, 524288, ByteRange{999, 999}},
      {"bytes=+5-+9", 1000, 524288, ByteRange{5, 9}},
      {"bytes=-500", 1000, 524288, std::nullopt},
      {"bytes=5", 1000, 524288, std::nullopt},
      {"bytes=0-1,5-6", 1000, 524288, std::nullopt},
      {"items=0-5", 1000, 524288, std::nullopt},
      {"bytes=9-5", 1000, 524288, std::nullopt},
      {"bytes=1000-", 1000, 524288, std::nullopt},
      {"bytes=0-", 0, 524288, std::nullopt},
      {"bytes=10-20", 1000, 0, ByteRange{10, 10}},  // a buffer of 0 counts as 1
      {"bytes=10-x", 1000, 524288, ByteRange{10, 999}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_range(c.value, c.size, c.buf), c.want) << c.value;
}

}  // namespace
}  // namespace fluxa::http
