/*
 * Checks the piece-size table at its boundaries, along with the piece counts and 1024-byte block
 * counts derived from a file size.
 */
#include <gtest/gtest.h>

#include "storage/geometry.hpp"

namespace fluxa::storage {
namespace {

TEST(Geometry, TellingValues) {
  struct Row {
    std::uint64_t file_size, piece_size, pieces;
  };
  // Each row sits on a threshold or one byte past it. pieces is the file size divided by the piece
  // size, rounded up: 33554433 / 131072 is 256 with a remainder, so 257.
  const Row rows[] = {
      {0, 0, 0},
      {1, 65536, 1},
      {33554432, 65536, 512},
      {33554433, 131072, 257},
      {67174400, 131072, 513},
      {67174401, 262144, 257},
      {104857600, 262144, 400},
      {268435456, 524288, 512},
      {536870912, 1048576, 512},
      {4294967296, 1048576, 4096},
      {4294967297, 2097152, 2049},
      {8589934592, 2097152, 4096},
      {8592031744, 4194304, 2049},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(calc_block_size(r.file_size), r.piece_size) << r.file_size;
    EXPECT_EQ(calc_block_num_from_file_size(r.file_size), r.pieces) << r.file_size;
  }
  EXPECT_EQ(block_count_of(0), 0u);
  EXPECT_EQ(block_count_of(1), 1u);
  EXPECT_EQ(block_count_of(3000), 3u);
}

}  // namespace
}  // namespace fluxa::storage
