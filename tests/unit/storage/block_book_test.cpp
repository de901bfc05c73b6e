/*
 * Drives BlockBook, which keeps a state for each 1024-byte block, groups blocks into pieces, and
 * holds a cursor (start_block_index) where allocation begins. State bytes load as follows: 0xFF is
 * Downloaded, 0xAA is Downloading with no request time, and any other byte is NotDownloaded.
 * Verified-piece flags mark whole pieces Downloaded. alloc_block_indexs hands out blocks and
 * stamps their request times, expire_requests returns stale ones, and accept_block and
 * set_block_state record arrivals and feed the completed count.
 */
#include <gtest/gtest.h>

#include <numeric>

#include "storage/block_book.hpp"

namespace fluxa::storage {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Half-open range: from is included, to is excluded.
std::vector<std::uint32_t> range(std::uint32_t from, std::uint32_t to) {
  std::vector<std::uint32_t> v(to - from);
  std::iota(v.begin(), v.end(), from);
  return v;
}

// A book for `blocks` whole blocks with the given state bytes.
std::unique_ptr<BlockBook> book_with(std::uint64_t blocks, const Bytes& states) {
  auto b = std::make_unique<BlockBook>(blocks * 1024);
  b->load_block_states(states);
  return b;
}

TEST(BlockBook, AllocTakesFromCursorAndLeavesItThere) {
  Bytes s(100, 0x00);
  std::fill(s.begin(), s.begin() + 10, 0xFF);
  std::fill(s.begin() + 10, s.begin() + 20, 0xAA);
  BlockBook b(100 * 1024);
  b.load_block_states(s);
  ASSERT_EQ(b.start_block_index(), 10u);
  // Takes 16 NotDownloaded blocks from the cursor. Blocks 10..19 are Downloading, so the run is
  // 20..35, each stamped with time 5000.
  EXPECT_EQ(b.alloc_block_indexs(16, 5000), range(20, 36));
  EXPECT_EQ(b.start_block_index(), 10u);
  EXPECT_EQ(b.get_block_state(20), BlockState::Downloading);
  EXPECT_EQ(b.request_time(35), 5000u);
  EXPECT_EQ(b.get_block_state(36), BlockState::NotDownloaded);
}

TEST(BlockBook, AllocFallsBackToBlocksBeforeCursor) {
  Bytes s(100, 0xFF);
  for (int i = 64; i < 90; i += 2) s[i] = 0xAA;
  s[5] = s[6] = s[7] = 0x00;
  auto holder = book_with(100, s);
  auto& b = *holder;
  b.set_start_block_index(90);  // the piece of block 90 starts at 64 (64 blocks per piece)
  ASSERT_EQ(b.start_block_index(), 64u);
  // Every block from 64 up is Downloaded or Downloading, so allocation falls back to the free
  // blocks 5..7 before the cursor.
  EXPECT_EQ(b.alloc_block_indexs(16, 1), (std::vector<std::uint32_t>{5, 6, 7}));
}

TEST(BlockBook, EndGameGivesEverythingBackThenFinishes) {
  Bytes s(100, 0xFF);
  s[10] = s[50] = 0xAA;
  auto holder = book_with(100, s);
  auto& b = *holder;
  // With no NotDownloaded block anywhere, the call returns nothing. It also turns every
  // Downloading block back to NotDownloaded and puts the cursor at 0, so the next call requests
  // those blocks again.
  EXPECT_EQ(b.alloc_block_indexs(16, 1), std::nullopt);
  EXPECT_EQ(b.get_block_state(10), BlockState::NotDownloaded);
  EXPECT_EQ(b.get_block_state(50), BlockState::NotDownloaded);
  EXPECT_EQ(b.start_block_index(), 0u);
  EXPECT_FALSE(b.is_finished());
  EXPECT_EQ(b.alloc_block_indexs(16, 2), (std::vector<std::uint32_t>{10, 50}));

  EXPECT_TRUE(b.accept_block(10));
  EXPECT_TRUE(b.accept_block(50));
  AllocEnd end{};
  // Once every block is in, the first empty allocation reports Finished through the out-parameter.
  EXPECT_EQ(b.alloc_block_indexs(16, 3, &end), std::nullopt);
  EXPECT_EQ(end, AllocEnd::Finished);
  EXPECT_TRUE(b.is_finished());
  EXPECT_EQ(b.alloc_block_indexs(16, 4, &end), std::nullopt);
  EXPECT_EQ(end, AllocEnd::None);  // nothing logged again
}

TEST(BlockBook, CursorPlacementOn100MiBFile) {
  BlockBook b(100ull << 20);
  // 100 MiB uses 256 KiB pieces of 256 blocks, so block 1000 lies in the piece that starts at 768.
  ASSERT_EQ(b.blocks_per_piece(), 256u);
  b.set_start_block_index(1000);
  EXPECT_EQ(b.start_block_index(), 768u);

  Bytes s(b.block_count(), 0x00);
  std::fill(s.begin(), s.begin() + 900, 0xFF);
  s[800] = 0x00;
  b.load_block_states(s);
  ASSERT_EQ(b.start_block_index(), 800u);  // first missing
  for (std::uint64_t i = 800; i < 900; ++i) b.set_block_state(i, BlockState::Downloaded);
  b.reset_block_start_pos();
  ASSERT_EQ(b.start_block_index(), 900u);
  b.set_block_state(800, BlockState::NotDownloaded);
  b.set_start_block_index(1000);
  // The cursor was 900, and block 800 is the first missing block between the piece start 768 and
  // the cursor, so the cursor moves back to 800.
  EXPECT_EQ(b.start_block_index(), 800u);
  b.set_block_state(800, BlockState::Downloaded);
  b.set_start_block_index(1000);  // nothing missing below the cursor in that piece
  EXPECT_EQ(b.start_block_index(), 800u);
  b.set_start_block_index(b.block_count() + 1000);  // beyond the last piece: nothing
  EXPECT_EQ(b.start_block_index(), 800u);
}

TEST(BlockBook, RequestTimeOutAfterMoreThan2000Ms) {
  BlockBook b(10 * 1024);
  ASSERT_EQ(b.alloc_block_indexs(2, 10'000), (std::vector<std::uint32_t>{0, 1}));
  auto r = b.expire_requests(12'000);
  // At 12000 the age is exactly 2000, which is not more than 2000, so nothing expires yet.
  EXPECT_EQ(r.requested, 2u);
  EXPECT_EQ(r.expired, 0u);
  EXPECT_EQ(r.downloading_from_cursor, 2u);
  // Of the 10 blocks from the cursor at 0, 2 are Downloading and 8 are NotDownloaded.
  EXPECT_EQ(r.not_downloaded_from_cursor, 8u);
  EXPECT_EQ(b.get_block_state(0), BlockState::Downloading);
  r = b.expire_requests(12'001);
  EXPECT_EQ(r.expired, 2u);
  EXPECT_EQ(b.get_block_state(0), BlockState::NotDownloaded);
  EXPECT_EQ(b.request_time(0), 0u);
  EXPECT_EQ(b.expire_requests(99'999).requested, 0u);
}

TEST(BlockBook, AcceptBlockOnEachState) {
  BlockBook b(10 * 1024);
  EXPECT_TRUE(b.accept_block(3));  // NotDownloaded: a late reply still counts
  EXPECT_EQ(b.completed_blocks(), 1u);
  ASSERT_EQ(b.alloc_block_indexs(1, 7), (std::vector<std::uint32_t>{0}));
  EXPECT_TRUE(b.accept_block(0));  // Downloading
  EXPECT_EQ(b.request_time(0), 0u);
  EXPECT_FALSE(b.accept_block(0));  // duplicate
  EXPECT_FALSE(b.accept_block(10));  // out of range
  EXPECT_EQ(b.completed_blocks(), 2u);
  // An out-of-range index reports Downloaded.
  EXPECT_EQ(b.get_block_state(10), BlockState::Downloaded);
}

TEST(BlockBook, SetBlockStateCounting) {
  BlockBook b(10 * 1024);
  b.set_block_state(1, BlockState::Downloaded);
  b.set_block_state(1, BlockState::Downloaded);
  EXPECT_EQ(b.completed_blocks(), 1u);
  // completed_blocks counts each move into Downloaded. Repeating Downloaded adds nothing, but
  // coming back to it after leaving counts again.
  b.set_block_state(1, BlockState::NotDownloaded);  // never decreases
  EXPECT_EQ(b.completed_blocks(), 1u);
  b.set_block_state(1, BlockState::Downloaded);
  EXPECT_EQ(b.completed_blocks(), 2u);
}

TEST(BlockBook, LoadingSideFiles) {
  BlockBook b(1000 * 1024);  // 16 pieces of 64 blocks
  Bytes fbs(1000, 0x00);
  std::fill(fbs.begin(), fbs.begin() + 100, 0xFF);
  b.load_block_states(fbs);
  EXPECT_EQ(b.start_block_index(), 100u);
  // Loading state bytes leaves completed_blocks untouched.
  EXPECT_EQ(b.completed_blocks(), 0u);
  EXPECT_EQ(b.get_block_state(99), BlockState::Downloaded);

  // Short file with foreign bytes: missing and unknown entries are NotDownloaded.
  b.load_block_states(Bytes{0xFF, 0x17, 0xAA});
  EXPECT_EQ(b.get_block_state(0), BlockState::Downloaded);
  EXPECT_EQ(b.get_block_state(1), BlockState::NotDownloaded);
  EXPECT_EQ(b.get_block_state(2), BlockState::Downloading);
  EXPECT_EQ(b.request_time(2), 0u);
  EXPECT_EQ(b.get_block_state(999), BlockState::NotDownloaded);
  // Block 1 is the first NotDownloaded block, so the cursor goes there.
  EXPECT_EQ(b.start_block_index(), 1u);

  Bytes verify(16, 0x00);
  verify[0] = verify[2] = 0xFF;
  b.load_piece_flags(verify);
  // Pieces 0 and 2 are flagged at 64 blocks each, so 128 blocks are counted and block 1 becomes
  // Downloaded.
  EXPECT_EQ(b.completed_blocks(), 128u);
  EXPECT_TRUE(b.is_piece_verified(0));
  EXPECT_FALSE(b.is_piece_verified(1));
  EXPECT_TRUE(b.is_piece_verified(2));
  EXPECT_EQ(b.get_block_state(1), BlockState::Downloaded);
  EXPECT_EQ(b.get_block_state(64), BlockState::NotDownloaded);
  EXPECT_EQ(b.get_block_state(191), BlockState::Downloaded);
  EXPECT_TRUE(b.is_block_integrity_ok(130));
  EXPECT_FALSE(b.is_block_integrity_ok(64));
  EXPECT_FALSE(b.is_block_integrity_ok(1'000'000));
  // 130 = 2 * 64 + 2.
  EXPECT_EQ(b.block_index_to_piece_index_and_offset(130), (std::pair<std::uint64_t, std::uint64_t>{2, 2}));
}

TEST(BlockBook, PieceResetAndComplete) {
  BlockBook b(100 * 1024);  // piece 0: 64 blocks, piece 1: 36 blocks
  // Piece 1 covers blocks 64 up to, but not including, 100: the 36 blocks left over.
  EXPECT_EQ(b.piece_blocks(1), (std::pair<std::uint64_t, std::uint64_t>{64, 100}));
  b.complete_piece(1);
  EXPECT_EQ(b.completed_blocks(), 36u);
  EXPECT_TRUE(b.piece_complete(1));
  EXPECT_FALSE(b.piece_complete(0));
  b.reset_piece(1);
  EXPECT_FALSE(b.piece_complete(1));
  EXPECT_EQ(b.get_block_state(99), BlockState::NotDownloaded);
}

}  // namespace
}  // namespace fluxa::storage
