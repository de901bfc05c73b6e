/*
 * Converts block states to and from the byte stored for each block in the ".fbs" file; the enum's
 * own values 0 to 2 are not those bytes.
 */
#pragma once
#include <cstdint>
#include <optional>

namespace fluxa::storage {

// The stored byte of each state is part of the ".fbs" file format.
enum class BlockState : std::uint8_t { NotDownloaded = 0, Downloading = 1, Downloaded = 2 };

inline constexpr std::uint8_t kNotDownloadedByte = 0x00;
inline constexpr std::uint8_t kDownloadingByte = 0xAA;
inline constexpr std::uint8_t kDownloadedByte = 0xFF;

constexpr std::uint8_t to_byte(BlockState s) {
  switch (s) {
    case BlockState::NotDownloaded: return kNotDownloadedByte;
    case BlockState::Downloading: return kDownloadingByte;
    case BlockState::Downloaded: return kDownloadedByte;
  }
  // Reached only for a value outside the three enumerators, which is then stored as not
  // downloaded.
  return kNotDownloadedByte;
}

constexpr std::optional<BlockState> from_byte(std::uint8_t b) {
  switch (b) {
    case kNotDownloadedByte: return BlockState::NotDownloaded;
    case kDownloadingByte: return BlockState::Downloading;
    case kDownloadedByte: return BlockState::Downloaded;
    // Any other byte maps to no state.
    default: return std::nullopt;
  }
}

}  // namespace fluxa::storage
