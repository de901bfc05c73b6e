#pragma once
// What the source query tells about the file a URL names.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace fluxa::query {

struct QueryResponse {
  std::string download_url;
  std::array<std::uint8_t, 16> full_hash{};  // MD5 of the whole file: the task's key
  std::uint64_t file_size = 0;
  std::uint64_t file_time = 0;
  std::vector<std::uint8_t> part_hash;  // 16 bytes per piece, in piece order
  std::uint64_t part_size = 0;
};

}  // namespace fluxa::query
