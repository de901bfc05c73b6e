#pragma once
// Piece geometry: blocks are 1024 bytes; the piece size follows from the file size alone.
#include <cstdint>

namespace fluxa::storage {

inline constexpr std::uint64_t kBlockSize = 1024;

// The piece size for a file (historically named after blocks); 0 for an empty file.
std::uint64_t calc_block_size(std::uint64_t file_size);
// The piece count for a file; 0 for an empty file.
std::uint64_t calc_block_num_from_file_size(std::uint64_t file_size);

inline std::uint64_t block_count_of(std::uint64_t file_size) { return (file_size + kBlockSize - 1) / kBlockSize; }

}  // namespace fluxa::storage
