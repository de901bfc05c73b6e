#include "net/encrypt.hpp"

#include <cstring>

#include <zlib.h>

#include "net/scramble_tables.hpp"
#include "util/log.hpp"
#include "util/random.hpp"

namespace fluxa::net {
namespace {

auto logger() {
  static auto l = log::get("fluxa::task::p2p::encrypt");
  return l;
}

constexpr std::size_t kTableSize = 1024;

// The table twice in a row: a run of up to 1024 bytes from any start needs no wrap check.
struct DoubledTable {
  std::uint8_t bytes[2 * kTableSize];
  explicit DoubledTable(const std::array<std::uint8_t, kTableSize>& t) {
    std::memcpy(bytes, t.data(), kTableSize);
    std::memcpy(bytes + kTableSize, t.data(), kTableSize);
  }
};

const DoubledTable* doubled(const std::uint8_t* table) {
  static const DoubledTable inner(kInnerTable), outer(kOuterTable);
  if (table == kInnerTable.data()) return &inner;
  if (table == kOuterTable.data()) return &outer;
  return nullptr;
}

void xor_run(std::uint8_t* p, const std::uint8_t* key, std::size_t n) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t a, b;
    std::memcpy(&a, p + i, 8);
    std::memcpy(&b, key + i, 8);
    a ^= b;
    std::memcpy(p + i, &a, 8);
  }
  for (; i < n; ++i) p[i] ^= key[i];
}

}  // namespace

std::uint32_t crc32c(std::span<const std::uint8_t> data) {
  if (data.empty()) return 0xFFFFFFFE;  // zlib answers 0 for a null buffer
  // zlib inverts on entry and exit: starting its register at ~1 and undoing the final
  // inversion gives the register started at 0xFFFFFFFE with none.
  return ~static_cast<std::uint32_t>(::crc32(1, data.data(), static_cast<uInt>(data.size())));
}

void decrypt_data(std::span<std::uint8_t> data, std::uint32_t key, const std::uint8_t* table) {
  const DoubledTable* t = doubled(table);
  std::size_t start = key % kTableSize;
  if (t == nullptr) {  // not one of the two network tables: the plain definition
    for (std::size_t k = 0; k < data.size(); ++k) data[k] ^= table[(start + k) % kTableSize];
    return;
  }
  std::size_t done = 0;
  while (done < data.size()) {
    std::size_t n = std::min(kTableSize, data.size() - done);
    xor_run(data.data() + done, t->bytes + start, n);
    done += n;  // after a full table length the key position is back at `start`
  }
}

std::uint32_t encrypt_data(std::span<std::uint8_t> data) {
  std::uint32_t e = crc32c(data);
  decrypt_data(data, e, kInnerTable.data());
  return e;
}

std::size_t encrypt_data_v2(std::span<std::uint8_t> buffer) {
  if (buffer.size() < kHeadroom) return 0;
  std::size_t n = random_u32() & 7;
  buffer[19 - n] = static_cast<std::uint8_t>(n);
  for (std::size_t i = 20 - n; i < 20; ++i) buffer[i] = static_cast<std::uint8_t>(random_u32());
  auto covered = buffer.subspan(19 - n);
  std::uint32_t e = crc32c(covered);
  for (int b = 0; b < 4; ++b) buffer[15 - n + b] = static_cast<std::uint8_t>(e >> (8 * b));
  decrypt_data(covered, e, kOuterTable.data());
  return 15 - n;
}

bool decrypt_data_v2(std::span<std::uint8_t> d) {
  if (d.size() < 4) {
    logger()->debug("data.len() < 4");
    return false;
  }
  std::uint32_t e = static_cast<std::uint32_t>(d[0]) | static_cast<std::uint32_t>(d[1]) << 8 |
                    static_cast<std::uint32_t>(d[2]) << 16 | static_cast<std::uint32_t>(d[3]) << 24;
  decrypt_data(d.subspan(4), e, kOuterTable.data());
  if (d.size() == 4) {
    logger()->debug("decrypt_data.is_empty()");
    return false;
  }
  std::size_t n = d[4];
  if (n + 1 >= d.size() - 4) {
    logger()->debug("n_rand_count + 1 >= p_temp_data.len()");
    return false;
  }
  std::size_t m = d.size() - 4 - (n + 1);
  auto packet = d.subspan(5 + n);
  if (packet[0] == 2) return true;  // data packets carry no inner layer
  if (packet[0] != 1) return false;
  if (m < 20) {
    logger()->debug("n_temp_len < sizeof(TCMDHeader): command packet shorter than its header");
    return false;
  }
  std::uint32_t crc = static_cast<std::uint32_t>(packet[2]) | static_cast<std::uint32_t>(packet[3]) << 8 |
                      static_cast<std::uint32_t>(packet[4]) << 16 | static_cast<std::uint32_t>(packet[5]) << 24;
  auto inner = packet.subspan(6);
  decrypt_data(inner, crc, kInnerTable.data());
  if (crc32c(inner) != crc) {
    logger()->debug("dw_new_crc != p_header.header.crc");
    return false;
  }
  return true;
}

}  // namespace fluxa::net
