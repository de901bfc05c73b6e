/*
 * Derives a file's piece size and piece count from its size alone.
 */
#include "storage/geometry.hpp"

#include <algorithm>

namespace fluxa::storage {

// Example: 100 MiB gives e = 1600; two doublings reach 256 KiB as e halves to 800. Up to 32 MiB
// the size stays 64 KiB.
std::uint64_t calc_block_size(std::uint64_t n) {
  if (n == 0) return 0;
  constexpr std::uint64_t four_gib = 4294967296ull;
  if (n > four_gib) {
    std::uint64_t e = ((n - 1) >> 20) + 1;  // started MiB
    std::uint64_t s = 1048576;
    for (;;) {
      s *= 2;
      if (e <= 8193) break;
      e >>= 1;
    }
    return s;
  }
  std::uint64_t s = 65536;
  if (n - 1 >= 33554432) {
    std::uint64_t e = ((n - 1) >> 16) + 1;  // started 64 KiB units
    for (;;) {
      s *= 2;
      if (e <= 1025) break;
      e >>= 1;
    }
  }
  return std::min<std::uint64_t>(s, 1048576);
}

std::uint64_t calc_block_num_from_file_size(std::uint64_t n) {
  if (n == 0) return 0;
  return (n - 1) / calc_block_size(n) + 1;
}

}  // namespace fluxa::storage
