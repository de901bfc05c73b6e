#pragma once
#include <cstdint>
#include <span>
#include <string_view>

namespace fluxa {

// Strict UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
bool is_valid_utf8(std::span<const std::uint8_t> s);
inline bool is_valid_utf8(std::string_view s) {
  return is_valid_utf8(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

}  // namespace fluxa
