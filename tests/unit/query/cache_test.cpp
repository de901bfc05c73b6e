/*
 * Checks how cached query responses are named, laid out in bytes, rejected when malformed, and
 * stored in the app-data folder. encode_cache and decode_cache convert in memory, and
 * serialize_to_file and deserialize_from_file add file I/O on top of them. The Sandbox redirects
 * the app-data root, so the expected path can be predicted.
 */
#include <gtest/gtest.h>

#include "query/cache.hpp"
#include "support/sandbox.hpp"
#include "platform/md5.hpp"

namespace fluxa::query {
namespace {

TEST(QueryCache, FileNameIsHexMd5OfUrl) {
  EXPECT_EQ(cache_file_name("abc"), "900150983cd24fb0d6963f7d28e17f72");
}

// Expected layout: an 8-byte little-endian URL length (10) and the URL, the 16-byte full hash,
// file_size 60000 as a little-endian u64 (0x60, 0xEA), eight zero bytes, a little-endian count of
// 16 part-hash bytes followed by those bytes, then part_size 65536.
TEST(QueryCache, LayoutOfTheSixtyThousandByteExample) {
  QueryResponse q;
  q.download_url = "http://x/a";
  q.full_hash.fill(0xAB);
  q.file_size = 60000;
  q.part_hash.assign(16, 0xCD);
  q.part_size = 65536;
  Bytes b = encode_cache(q);
  Bytes want = {10, 0, 0, 0, 0, 0, 0, 0};
  want.insert(want.end(), q.download_url.begin(), q.download_url.end());
  want.insert(want.end(), 16, 0xAB);
  for (int v : {0x60, 0xEA, 0, 0, 0, 0, 0, 0}) want.push_back(static_cast<std::uint8_t>(v));
  want.insert(want.end(), 8, 0);
  for (int v : {0x10, 0, 0, 0, 0, 0, 0, 0}) want.push_back(static_cast<std::uint8_t>(v));
  want.insert(want.end(), 16, 0xCD);
  for (int v : {0, 0, 1, 0, 0, 0, 0, 0}) want.push_back(static_cast<std::uint8_t>(v));
  EXPECT_EQ(b, want);

  auto back = decode_cache(b);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->download_url, q.download_url);
  EXPECT_EQ(back->part_hash, q.part_hash);
  EXPECT_EQ(back->part_size, 65536u);
}

TEST(QueryCache, UndecodableFilesAreErrors) {
  QueryResponse q;
  q.download_url = "u";
  Bytes good = encode_cache(q);
  for (std::size_t cut = 0; cut < good.size(); ++cut)
    EXPECT_FALSE(decode_cache(ByteSpan(good).first(cut)).ok()) << cut;
  Bytes longer = good;
  longer.push_back(0);
  EXPECT_FALSE(decode_cache(longer).ok());
  Bytes huge_len = good;
  // Byte 7 is the top byte of the little-endian URL length, so the length now far exceeds the
  // buffer.
  huge_len[7] = 0xFF;
  EXPECT_FALSE(decode_cache(huge_len).ok());
}

TEST(QueryCache, FileRoundTripInAppData) {
  test::Sandbox sb;
  sb.use_in_process();
  auto path = get_app_data_file_path("x");
  ASSERT_TRUE(path.ok());
  EXPECT_EQ(*path, sb.xdg() / "fluxa" / "info_cache" / "x");
  QueryResponse q;
  q.download_url = "http://h/v.mp4";
  q.file_size = 5;
  ASSERT_TRUE(serialize_to_file(q, *path).ok());
  auto back = deserialize_from_file(*path);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->file_size, 5u);
  EXPECT_FALSE(deserialize_from_file(sb.root() / "missing").ok());
}

}  // namespace
}  // namespace fluxa::query
