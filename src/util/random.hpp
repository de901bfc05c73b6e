#pragma once
// Randomness from a per-thread generator seeded from the operating system.
#include <cstdint>
#include <random>

namespace fluxa {

inline std::uint32_t random_u32() {
  thread_local std::mt19937 gen{std::random_device{}()};
  return static_cast<std::uint32_t>(gen());
}

}  // namespace fluxa
