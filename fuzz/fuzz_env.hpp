#pragma once
// What the fuzz targets share: a throw-away home for the engine's files, and the input split
// into a selector byte and the rest.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>

namespace fluxa::fuzz {

// Once per process: points XDG_CONFIG_HOME, TMPDIR and HOME at a fresh temporary folder and
// keeps every address on loopback. Returns that folder.
const std::filesystem::path& sandbox();

struct Selected {
  std::uint8_t selector = 0;
  std::span<const std::uint8_t> rest;
};
inline Selected select(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return {};
  return {data[0], std::span(data + 1, size - 1)};
}

}  // namespace fluxa::fuzz
