#pragma once
// MD5 from the system's cryptography library.
#include <array>
#include <cstdint>
#include <span>

#include "util/hex.hpp"

namespace fluxa {

using Md5Digest = std::array<std::uint8_t, 16>;

Md5Digest md5(std::span<const std::uint8_t> data);

}  // namespace fluxa
