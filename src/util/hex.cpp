/*
 * Encodes bytes as lowercase hex, high nibble first, so byte 0x3f becomes "3f".
 */
#include "util/hex.hpp"

namespace fluxa {

std::string to_hex(std::span<const std::uint8_t> data) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string s;
  s.reserve(data.size() * 2);
  for (auto b : data) {
    s.push_back(digits[b >> 4]);
    s.push_back(digits[b & 15]);
  }
  return s;
}

}  // namespace fluxa
