#pragma once
// Values the engine and the source-query server must share.
#include <array>
#include <cstdint>

namespace fluxa::query {

// Positions (within each run of ten body bytes) of the bytes fed to the checksum first.
extern const std::array<std::uint8_t, 10> kChecksumSampling;
// Modulus of the scrambling key: key = (checksum mod M + 1) mod 256.
extern const std::uint32_t kScrambleModulus;

}  // namespace fluxa::query
