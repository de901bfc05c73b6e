/*
 * Tests the URL query frame and the readers for server records: the keyed map behind ItemInfo, the
 * DownUrlList item list, and a whole framed reply. A map record holds a big-endian key count, then
 * one entry per key, then the values in key order. Each entry is the key text, ':', and bytes
 * ending in the value length, and unknown keys are skipped by that length.
 */
#include <gtest/gtest.h>

#include "query/records.hpp"

namespace fluxa::query {
namespace {

Bytes hex(std::initializer_list<int> v) { return Bytes(v.begin(), v.end()); }
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(Records, RequestBody) {
  auto frame = query("0123456789");
  ASSERT_TRUE(frame.ok());
  auto body = unframe(*frame);
  ASSERT_TRUE(body.ok());
  // Body: command byte 1, a zero byte, the URL's 4-byte little-endian length (10) and its bytes,
  // then nine zero bytes.
  EXPECT_EQ(*body, cat({hex({1, 0, 10, 0, 0, 0}), Bytes{'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'}, Bytes(9, 0)}));
  auto parsed = MsgReader::parse(ByteSpan(*body).subspan(1));
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->url, "0123456789");
  EXPECT_EQ(query("\xF0\x9F\x98\x80").error().message, "URL is not representable in GBK");
}

TEST(Records, MapRecordWithOneKey) {
  Bytes digest(16);
  for (int i = 0; i < 16; ++i) digest[i] = static_cast<std::uint8_t>(0xA0 + i);
  Bytes rec = cat({hex({0, 0, 0, 1, 'F', ':', 0, 0, 0, 0, 0x14, 0x10, 0, 0, 0}), digest});
  ItemInfo info;
  auto len = ItemInfo::deserialize(rec, info);
  ASSERT_TRUE(len.ok()) << len.error().message;
  // 4 count bytes, a 7-byte key entry ending in 0x14 (20), then the 20-byte value, which is a
  // little-endian count of 16 followed by the digest: 4 + 7 + 20 = 31.
  EXPECT_EQ(*len, 31u);
  EXPECT_EQ(info.F, digest);
  // A key absent from the record leaves its field at zero.
  EXPECT_EQ(info.Z, 0u);  // no Z key
}

TEST(Records, MapRecordErrors) {
  ItemInfo info;
  EXPECT_EQ(ItemInfo::deserialize(hex({0, 0, 0}), info).error().message, "Byte slice is less than 4 bytes");
  EXPECT_EQ(ItemInfo::deserialize(hex({0, 0, 0, 2, 'F', ':', 0, 0, 0, 0}), info).error().message,
            "Byte slice is less than 4 bytes");
  auto bad_key = ItemInfo::deserialize(hex({0, 0, 0, 1, 0xFF, ':', 0, 0, 0, 0, 0, 0, 0, 0, 0}), info);
  ASSERT_FALSE(bad_key.ok());
  // A key byte that is not valid UTF-8 yields the conversion error with the prefix shown.
  EXPECT_TRUE(bad_key.error().message.starts_with("UTF-8 转换失败: "));
  // A value that claims more bytes than there are.
  EXPECT_EQ(ItemInfo::deserialize(hex({0, 0, 0, 1, 'Z', ':', 0, 0, 0, 0, 9, 1, 2, 3, 4, 5, 6, 7, 8}), info)
                .error()
                .message,
            "Map record truncated");
  // A key entry cut short.
  EXPECT_EQ(ItemInfo::deserialize(hex({0, 0, 0, 1, 'Z', 'Z', 'Z', ':', 0, 0}), info).error().message,
            "Map record truncated");
}

TEST(Records, UnknownKeyIsSkippedByItsLength) {
  // Both key entries come first (Q with length 3, Z with length 8), then Q's three bytes, then Z's
  // value as a little-endian 60000.
  Bytes rec = cat({hex({0, 0, 0, 2, 'Q', ':', 0, 0, 0, 0, 3, 'Z', ':', 0, 0, 0, 0, 8}), hex({1, 2, 3}),
                   hex({0x60, 0xEA, 0, 0, 0, 0, 0, 0})});
  ItemInfo info;
  auto len = ItemInfo::deserialize(rec, info);
  ASSERT_TRUE(len.ok()) << len.error().message;
  EXPECT_EQ(info.Z, 60000u);
  EXPECT_EQ(*len, rec.size());
}

TEST(Records, DownUrlList) {
  DownUrlList list;
  // A zero item count consumes only the 4 count bytes and leaves the list empty.
  EXPECT_EQ(*DownUrlList::update_from_bytes(hex({0, 0, 0, 0}), list), 4u);
  EXPECT_TRUE(list.items.empty());
  // A count of 2 followed by only one more u32 runs out of bytes inside the first item.
  EXPECT_EQ(DownUrlList::update_from_bytes(hex({0, 0, 0, 2, 0, 0, 0, 1}), list).error().message,
            "Not enough bytes for u32");

  Bytes one = cat({hex({0, 0, 0, 1, 0, 0, 0, 9}),
                   write_map({{'I', cat({hex({2, 0, 0, 0}), Bytes{'h', 'i'}})}, {'K', hex({0, 0, 1, 0})}})});
  auto len = DownUrlList::update_from_bytes(one, list);
  ASSERT_TRUE(len.ok()) << len.error().message;
  EXPECT_EQ(*len, one.size());
  ASSERT_EQ(list.items.size(), 1u);
  EXPECT_EQ(list.items[0].I, "hi");
  EXPECT_EQ(list.items[0].K, 256u);
}

TEST(Records, ServerReplyReadsBack) {
  Bytes f(16, 7), h(32, 9);
  // F and H are counted byte strings, while Z and T are little-endian u64 values; the framed
  // result with code 0 must read back field for field.
  Bytes frame = frame_body(encode_item_result(0, {{'F', encode_counted(f)},
                                                   {'Z', encode_u64_le(70000)},
                                                   {'T', encode_u64_le(5)},
                                                   {'H', encode_counted(h)},
                                                   {'C', hex({0, 0, 0, 0})}}));
  auto r = deserialize_reply(frame);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->result_code, 0u);
  EXPECT_EQ(r->info.F, f);
  EXPECT_EQ(r->info.Z, 70000u);
  EXPECT_EQ(r->info.T, 5u);
  EXPECT_EQ(r->info.H, h);
}

}  // namespace
}  // namespace fluxa::query
