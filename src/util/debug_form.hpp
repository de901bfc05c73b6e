#pragma once
// Helpers for the `Name { field: value }` debug form of records.
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace fluxa {

// The text in double quotes with ", \ and control characters escaped.
inline std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{{{:x}}}", c);
        else out.push_back(static_cast<char>(c));
    }
  }
  out += '"';
  return out;
}

// A byte array as [1, 2, 3].
inline std::string byte_list(std::span<const std::uint8_t> bytes) {
  return fmt::format("[{}]", fmt::join(bytes, ", "));
}

}  // namespace fluxa
