/*
 * Tests the packet scrambling layer: a CRC-32C checksum, a keyed XOR over a 1024-entry table, and
 * the envelope made by encrypt_data_v2 and undone by decrypt_data_v2. The envelope wraps a packet
 * that starts kHeadroom bytes into its buffer. command_buffer builds a command packet the way the
 * sender does before the envelope is applied. The tests check the chosen start offset, the round
 * trip, which bytes are guarded against tampering, data packets, and malformed datagrams.
 */
#include <gtest/gtest.h>

#include <set>

#include "net/encrypt.hpp"
#include "net/records.hpp"
#include "net/scramble_tables.hpp"

namespace fluxa::net {
namespace {

// Copies the string's bytes into a buffer, with no terminating zero.
Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(Crc32c, Vectors) {
  // Fixed outputs pin the checksum, including its result for empty input.
  EXPECT_EQ(crc32c({}), 0xFFFFFFFEu);
  EXPECT_EQ(crc32c(text("abc")), 0xCB19D40Au);
  EXPECT_EQ(crc32c(text("123456789")), 0x2370D29Au);
}

TEST(KeyedXor, MatchesByteWiseDefinitionAcrossTheWrap) {
  // Keys near 1024 and the 32-bit maximum make the index wrap. With key 1023 and k = 1 the index
  // is 1024 % 1024 = 0. With 0xFFFFFFFF and k = 1 the 32-bit sum itself wraps to 0.
  for (std::uint32_t key : {0u, 1000u, 1023u, 0xFFFFFFFFu, 5000u}) {
    Bytes data(3000);
    // i * 13 truncated to a byte gives a varying pattern, so a wrong table index shows up.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 13);
    Bytes want = data;
    for (std::size_t k = 0; k < want.size(); ++k)
      want[k] ^= kOuterTable[static_cast<std::uint32_t>(key + k) % 1024];
    decrypt_data(data, key, kOuterTable.data());
    EXPECT_EQ(data, want) << key;
  }
}

// A command packet with headroom, as the sender lays it out.
Bytes command_buffer(const Bytes& record) {
  // The leading kHeadroom bytes are left free; encrypt_data_v2 writes its prefix into that space.
  Bytes buf(kHeadroom);
  TCMDHeader h;
  h.user_id = 99;
  Bytes header = encode(h);
  buf.insert(buf.end(), header.begin(), header.end());
  buf.insert(buf.end(), record.begin(), record.end());
  // Only the bytes after the first 6 header bytes are encrypted by encrypt_data.
  std::span<std::uint8_t> inner(buf.data() + kHeadroom + 6, buf.size() - kHeadroom - 6);
  std::uint32_t e = encrypt_data(inner);
  // The 32-bit value encrypt_data returns is stored little-endian in header bytes 2..5.
  for (int b = 0; b < 4; ++b) buf[kHeadroom + 2 + b] = static_cast<std::uint8_t>(e >> (8 * b));
  return buf;
}

TEST(Envelope, OffsetsAndRoundTrip) {
  Bytes record = encode(ClientRequestRegister{});
  std::set<std::size_t> offsets;
  for (int i = 0; i < 400; ++i) {
    Bytes buf = command_buffer(record);
    // The return value is the offset in buf where the datagram starts.
    std::size_t o = encrypt_data_v2(buf);
    ASSERT_GE(o, 8u);
    ASSERT_LE(o, 15u);
    offsets.insert(o);
    Bytes datagram(buf.begin() + static_cast<std::ptrdiff_t>(o), buf.end());
    // n = 15 - o is the count of random bytes, 0..7. The datagram is a 5-byte prefix, n random
    // bytes, then the 20-byte header and 23-byte record. For example, o = 10 gives n = 5 and 43 +
    // 5 + 5 = 53 bytes.
    std::size_t n = 15 - o;
    EXPECT_EQ(datagram.size(), 43 + 5 + n);
    ASSERT_TRUE(decrypt_data_v2(datagram));
    // After decryption, byte 4 holds n. The record starts 20 header bytes after the packet, which
    // begins at 5 + n.
    EXPECT_EQ(datagram[4], n);
    Bytes rec(datagram.begin() + 5 + static_cast<std::ptrdiff_t>(n) + 20, datagram.end());
    EXPECT_EQ(rec, record);
  }
  // 400 runs are expected to reach all eight offsets.
  EXPECT_EQ(offsets.size(), 8u);  // n = 0 gives 15, n = 7 gives 8
  // An empty buffer yields offset 0.
  EXPECT_EQ(encrypt_data_v2(std::span<std::uint8_t>()), 0u);
}

TEST(Envelope, TamperingIsCaughtOnlyInTheCheckedRange) {
  Bytes record = encode(Client2ClientReqCheckSumId{});
  Bytes buf = command_buffer(record);
  std::size_t o = encrypt_data_v2(buf);
  Bytes datagram(buf.begin() + static_cast<std::ptrdiff_t>(o), buf.end());
  // Index in the datagram where the packet starts: the 5-byte prefix plus 15 - o random bytes.
  std::size_t packet = 5 + (15 - o);
  // Flip a bit of the plain packet by flipping the same bit of the scrambled datagram.
  for (std::size_t i = 6; i < 20 + record.size(); ++i) {
    // Every bit from packet byte 6 through the end of the record is covered by the check, so each
    // flip must make decryption fail.
    Bytes t = datagram;
    t[packet + i] ^= 0x10;
    EXPECT_FALSE(decrypt_data_v2(t)) << i;
  }
  Bytes second = datagram;
  // Byte 1 lies outside the checked range, so this change is not caught.
  second[packet + 1] ^= 0x10;
  EXPECT_TRUE(decrypt_data_v2(second));
}

TEST(Envelope, DataPacketPassesUntouched) {
  Bytes buf(kHeadroom);
  TUDPDataHeaderResp h;
  h.data_length = 3;
  Bytes header = encode(h);
  buf.insert(buf.end(), header.begin(), header.end());
  buf.insert(buf.end(), {7, 8, 9, 0, 0, 0, 0, 0x55});
  // The packet is saved before encryption. After decryption the bytes past 5 + n must equal it
  // exactly, header and trailing bytes included.
  Bytes plain(buf.begin() + kHeadroom, buf.end());
  std::size_t o = encrypt_data_v2(buf);
  Bytes datagram(buf.begin() + static_cast<std::ptrdiff_t>(o), buf.end());
  ASSERT_TRUE(decrypt_data_v2(datagram));
  EXPECT_EQ(Bytes(datagram.begin() + 5 + datagram[4], datagram.end()), plain);
}

TEST(Envelope, MalformedDatagrams) {
  Bytes three{1, 2, 3}, four{1, 2, 3, 4};
  // Three or four bytes cannot hold the 5-byte prefix.
  EXPECT_FALSE(decrypt_data_v2(three));
  EXPECT_FALSE(decrypt_data_v2(four));
  // A random count that leaves no packet, and a command packet shorter than its header.
  for (std::size_t len : {5u, 6u, 30u}) {
    Bytes buf(kHeadroom + len, 1);
    std::size_t o = encrypt_data_v2(buf);
    Bytes d(buf.begin() + static_cast<std::ptrdiff_t>(o), buf.end());
    // Only lengths shorter than the 20-byte command header are asserted to fail; the 30-byte case
    // is encoded but not checked.
    if (len < 20) EXPECT_FALSE(decrypt_data_v2(d)) << len;
  }
}

}  // namespace
}  // namespace fluxa::net
