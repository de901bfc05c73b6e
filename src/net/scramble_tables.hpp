#pragma once
#include <array>
#include <cstdint>

namespace fluxa::net {

// The keys of the two XOR layers of every datagram.
extern const std::array<std::uint8_t, 1024> kInnerTable;
extern const std::array<std::uint8_t, 1024> kOuterTable;

}  // namespace fluxa::net
