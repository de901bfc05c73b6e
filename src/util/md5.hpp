/*
 * Declares the 16-byte MD5 digest type, the digest function and hex formatting of byte spans.
 */
#pragma once
#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace fluxa {

using Md5Digest = std::array<std::uint8_t, 16>;

Md5Digest md5(std::span<const std::uint8_t> data);
std::string to_hex(std::span<const std::uint8_t> data);

}  // namespace fluxa
