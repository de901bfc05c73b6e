/*
 * Exercises the wire primitives: integer and length-prefixed text readers and writers, the
 * ByteStream cursor, and the sampled CRC checksum. It also covers the frame, which is a 44-byte
 * header followed by a scrambled body made of a command byte and its payload.
 * ProtocolMessage::serialize or frame_body builds a frame, and unframe opens it, checking the
 * checksum over the plain body before deserialize_reply parses it.
 */
#include <gtest/gtest.h>

#include <zlib.h>

#include "query/codec.hpp"
#include "query/protocol_constants.hpp"
#include "query/records.hpp"

namespace fluxa::query {
namespace {

Bytes hex(std::initializer_list<int> v) { return Bytes(v.begin(), v.end()); }

TEST(Codec, PrimitiveWriters) {
  ByteWriter w;
  // write_u64 is big-endian, so the 1 ends up in the last byte.
  write_u64(w, 1);
  EXPECT_EQ(w.data(), hex({0, 0, 0, 0, 0, 0, 0, 1}));
  ByteWriter t;
  ASSERT_TRUE(write_text(t, "abc").ok());
  // Text is a 4-byte little-endian byte count followed by the encoded bytes.
  EXPECT_EQ(t.data(), hex({3, 0, 0, 0, 0x61, 0x62, 0x63}));
  ByteWriter g;
  ASSERT_TRUE(write_text(g, "中").ok());
  EXPECT_EQ(g.data(), hex({2, 0, 0, 0, 0xD6, 0xD0}));  // GBK, not UTF-8
  ByteWriter bad;
  EXPECT_FALSE(write_text(bad, "\xF0\x9F\x98\x80").ok());  // an emoji has no GBK form
}

TEST(Codec, PrimitiveReaders) {
  std::uint64_t u64 = 0;
  ASSERT_EQ(*read_u64(hex({0, 0, 0, 0, 0, 0, 0, 1}), u64), 8u);
  // read_u64 takes the bytes little-endian, so the trailing 1 lands at bit 56; read_u32 below is
  // big-endian and gives 0x102.
  EXPECT_EQ(u64, 1ull << 56);
  EXPECT_EQ(read_u64(hex({1, 2, 3}), u64).error().message, "Not enough bytes for u64");
  std::uint32_t u32 = 0;
  ASSERT_EQ(*read_u32(hex({0, 0, 1, 2}), u32), 4u);
  EXPECT_EQ(u32, 0x102u);
  EXPECT_EQ(read_u32(hex({1}), u32).error().message, "Not enough bytes for u32");

  std::string text;
  EXPECT_EQ(read_text(hex({5, 0, 0, 0, 'a', 'b', 'c', 'd'}), text).error().message,
            "Bytes too short for specified length");
  EXPECT_EQ(read_text(hex({2, 0, 0, 0, 0xFF, 0xFE}), text).error().message, "Invalid UTF-8 sequence");
  EXPECT_EQ(read_text(hex({2, 0, 0}), text).error().message, "Bytes too short to read length");
  // The result is the number of bytes consumed: 4 for the length plus 2 for "hi". The extra 'x' is
  // left unread.
  ASSERT_EQ(*read_text(hex({2, 0, 0, 0, 'h', 'i', 'x'}), text), 6u);
  EXPECT_EQ(text, "hi");
  Bytes bytes;
  ASSERT_EQ(*read_bytes(hex({1, 0, 0, 0, 0xFF}), bytes), 5u);
  EXPECT_EQ(bytes, hex({0xFF}));
}

TEST(Codec, ByteStreamKeepsPositionOnFailure) {
  Bytes data = hex({0, 0, 0, 7, 1, 2});
  ByteStream s(data);
  EXPECT_EQ(*s.deserialize<std::uint32_t>(), 7u);
  EXPECT_FALSE(s.deserialize<std::uint64_t>().ok());
  // Only 2 bytes remain after the u32, so the u64 read fails and the cursor stays after the first
  // 4 bytes.
  EXPECT_EQ(s.position(), 4u);
}

TEST(Codec, ChecksumFeedsSampledBytesFirst) {
  // sampled_count gives one sample per full 10 bytes, capped at 10: 19 gives 1, while 100 and 5000
  // both give 10.
  const std::pair<std::size_t, std::size_t> counts[] = {{0, 0}, {9, 0}, {10, 1}, {19, 1}, {20, 2}, {100, 10}, {5000, 10}};
  for (auto [len, sampled] : counts) {
    EXPECT_EQ(sampled_count(len), sampled) << len;
    Bytes body(len);
    for (std::size_t i = 0; i < len; ++i) body[i] = static_cast<std::uint8_t>(i * 7 + 3);
    Bytes fed;
    // Sample k comes from the k-th run of 10 bytes, at the offset kChecksumSampling gives. The
    // samples are fed to crc32 ahead of the whole body.
    for (std::size_t k = 0; k < sampled; ++k) fed.push_back(body[10 * k + kChecksumSampling[k]]);
    fed.insert(fed.end(), body.begin(), body.end());
    std::uint32_t want = len == 0 ? 0 : static_cast<std::uint32_t>(::crc32(0, fed.data(), static_cast<uInt>(fed.size())));
    EXPECT_EQ(checksum(body), want) << len;
  }
}

TEST(Codec, FrameLayoutAndRoundTrip) {
  ProtocolMessage msg(1, hex({9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 42}));
  Bytes frame = msg.serialize();
  // 44 header bytes plus a 12-byte body: the command byte and 11 payload bytes.
  ASSERT_EQ(frame.size(), 44u + 12);
  EXPECT_EQ(Bytes(frame.begin(), frame.begin() + 8), hex({0x16, 0x23, 0x34, 0x48, 0, 0, 0, 0}));
  EXPECT_EQ(Bytes(frame.begin() + 8, frame.begin() + 12), hex({0, 0, 0, 12}));
  EXPECT_EQ(msg.length, 12u);
  EXPECT_EQ(msg.crc, checksum(hex({1, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 42})));
  EXPECT_EQ(frame[12], msg.crc >> 24);
  EXPECT_EQ(frame[15], msg.crc & 0xFF);
  EXPECT_TRUE(std::all_of(frame.begin() + 16, frame.begin() + 44, [](auto b) { return b == 0; }));
  EXPECT_NE(frame[44], 1);  // scrambled
  auto body = unframe(frame);
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(*body, hex({1, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 42}));

  // The checksum covers every body byte, so flipping one bit anywhere past the header must be
  // caught.
  for (std::size_t i = 44; i < frame.size(); ++i) {
    Bytes flipped = frame;
    flipped[i] ^= 0x01;
    auto r = unframe(flipped);
    ASSERT_FALSE(r.ok()) << i;
    EXPECT_EQ(r.error().message, "Invalid CRC");
  }
}

TEST(Codec, ShortFrames) {
  // One byte short of a 44-byte header plus a 4-byte body, so this is rejected at the header
  // stage.
  EXPECT_EQ(unframe(Bytes(47, 0)).error().message, "Bytes too short for header");
  // 48 bytes whose checksum matches reach the reply reader with a 4-byte body.
  Bytes frame = frame_body(hex({0, 0, 0, 0}));
  ASSERT_EQ(frame.size(), 48u);
  auto reply = deserialize_reply(frame);
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().message, "Byte slice is less than 4 bytes");
}

}  // namespace
}  // namespace fluxa::query
