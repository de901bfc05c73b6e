/*
 * Runs PieceManager on a real io_context with two threads, against files in a sandbox. create
 * builds the manager from a QueryResponse, sizing or reusing the data file and reading its .fbs
 * block states and .verify piece flags. store_block records a block and hands it to a writer that
 * copies it into the file mapping. A piece is hashed against its part hash when the first block of
 * the next piece arrives, a final check runs once every block is in, and results of this
 * background work are awaited with eventually.
 */
#include <gtest/gtest.h>

#include <future>
#include <random>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "storage/geometry.hpp"
#include "storage/piece_manager.hpp"
#include "support/process.hpp"
#include "support/sandbox.hpp"
#include "platform/md5.hpp"

namespace fluxa::storage {
namespace {

namespace asio = boost::asio;
using Bytes = std::vector<std::uint8_t>;
using test::eventually;

Bytes random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(gen());
  return b;
}

// Part hashes are the MD5 of each calc_block_size piece, with the last piece shorter, concatenated
// at 16 bytes apiece.
std::shared_ptr<query::QueryResponse> describe(const Bytes& content) {
  auto q = std::make_shared<query::QueryResponse>();
  q->download_url = "http://127.0.0.1/f.mp4";
  q->file_size = content.size();
  q->full_hash = md5(content);
  std::uint64_t ps = calc_block_size(content.size());
  q->part_size = ps;
  for (std::uint64_t off = 0; off < content.size(); off += ps) {
    auto d = md5(std::span(content).subspan(off, std::min<std::uint64_t>(ps, content.size() - off)));
    q->part_hash.insert(q->part_hash.end(), d.begin(), d.end());
  }
  return q;
}

class PieceManagerTest : public ::testing::Test {
 protected:
  // The work guard keeps run from returning while idle, so both threads wait for posted work.
  PieceManagerTest() : work_(io_.get_executor()) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  // Releasing the guard and stopping the context lets both run calls return before the joins.
  ~PieceManagerTest() override {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  Result<std::shared_ptr<PieceManager>> create(const std::filesystem::path& path,
                                               std::shared_ptr<const query::QueryResponse> info) {
    // Blocks the calling thread on the future, so this must not be called from an io_context
    // thread.
    return asio::co_spawn(io_, PieceManager::create(path, std::move(info)), asio::use_future).get();
  }
  std::shared_ptr<PieceManager> create_ok(const std::filesystem::path& path, const Bytes& content) {
    auto pm = create(path, describe(content));
    EXPECT_TRUE(pm.ok()) << (pm.ok() ? "" : pm.error().message);
    return pm.ok() ? *pm : nullptr;
  }
  bool verify_by_reading(const std::shared_ptr<PieceManager>& pm, std::uint64_t k) {
    return asio::co_spawn(io_, pm->verify_file_piece_integrity(k), asio::use_future).get();
  }

  static void store(PieceManager& pm, const Bytes& content, std::uint64_t block) {
    Bytes buf(1024, 0xEE);  // a short last block still comes in a whole buffer
    std::uint64_t off = block * 1024;
    std::copy_n(content.begin() + static_cast<std::ptrdiff_t>(off), std::min<std::uint64_t>(1024, content.size() - off),
                buf.begin());
    pm.store_block(static_cast<std::uint32_t>(block), buf);
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
  test::Sandbox sb_;
};

TEST_F(PieceManagerTest, NewTaskCreatesZeroFilledFiles) {
  auto content = random_bytes(200 * 1024 + 5, 1);  // 201 blocks, 4 pieces of 64 blocks
  auto path = sb_.root() / "not" / "yet" / "there.mp4";  // the folder is made
  auto pm = create_ok(path, content);
  ASSERT_TRUE(pm);
  // 204805 bytes make 200 full blocks plus one of 5 bytes; with 64 blocks per piece, the last
  // piece holds 9 blocks.
  EXPECT_EQ(pm->block_count(), 201u);
  EXPECT_EQ(pm->piece_count(), 4u);
  EXPECT_EQ(pm->start_block_index(), 0u);
  EXPECT_EQ(pm->get_block_state(0), BlockState::NotDownloaded);
  EXPECT_EQ(test::read_file(path), std::string(content.size(), '\0'));
  // .verify holds one flag byte per piece, all zero for a new task.
  EXPECT_EQ(test::read_file(path.string() + ".verify"), std::string(4, '\0'));
}

TEST_F(PieceManagerTest, RefusesWhatCannotBeStored) {
  auto empty = describe({});
  auto r = create(sb_.root() / "e", empty);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message.find("empty"), std::string::npos);

  auto short_hashes = describe(random_bytes(70000, 2));  // 2 pieces
  // Two pieces need 32 bytes of part hash, so 16 is refused.
  short_hashes->part_hash.resize(16);
  r = create(sb_.root() / "s", short_hashes);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message.find("part hash"), std::string::npos);

  test::write_file(sb_.root() / "plainfile", "x");
  // The parent path is a regular file, so the folder cannot be made.
  r = create(sb_.root() / "plainfile" / "f.mp4", describe(random_bytes(10, 3)));
  EXPECT_FALSE(r.ok());
}

TEST_F(PieceManagerTest, DataFileOfWrongLengthIsRecreated) {
  auto content = random_bytes(3000, 4);
  auto path = sb_.root() / "f.mp4";
  test::write_file(path, std::string(2999, 'x'));
  { ASSERT_TRUE(create_ok(path, content)); }
  EXPECT_EQ(test::read_file(path), std::string(3000, '\0'));

  test::write_file(path, std::string(3000, 'y'));
  auto pm = create_ok(path, content);
  EXPECT_EQ(test::read_file(path), std::string(3000, 'y'));  // right length: kept
  EXPECT_EQ(pm->read_data(2990, 100), Bytes(10, 'y'));
  // read_data stops at the file end: 10 bytes from offset 2990, none from 3000.
  EXPECT_TRUE(pm->read_data(3000, 10).empty());
}

TEST_F(PieceManagerTest, SideFilesSetInitialState) {
  auto content = random_bytes(1000 * 1024, 5);  // 16 pieces
  auto path = sb_.root() / "f.mp4";
  Bytes fbs(1000, 0x00);
  std::fill(fbs.begin(), fbs.begin() + 100, 0xFF);
  test::write_file(path.string() + ".fbs", std::string(fbs.begin(), fbs.end()));
  Bytes verify(16, 0x00);
  verify[0] = verify[2] = 0xFF;
  test::write_file(path.string() + ".verify", std::string(verify.begin(), verify.end()));
  auto pm = create_ok(path, content);
  EXPECT_EQ(pm->start_block_index(), 100u);
  // Pieces 0 and 2 are flagged in .verify at 64 blocks each, giving 128; block 150 lies in piece
  // 2.
  EXPECT_EQ(pm->completed_blocks(), 128u);
  EXPECT_TRUE(pm->is_piece_verified(2));
  EXPECT_FALSE(pm->is_piece_verified(1));
  EXPECT_EQ(pm->get_block_state(150), BlockState::Downloaded);
  EXPECT_EQ(test::read_file(path.string() + ".verify").size(), 16u);  // kept as it was
}

TEST_F(PieceManagerTest, DownloadCompletesAndPassesFinalCheck) {
  // 196608 + 3000 bytes give 192 full blocks plus 3 more, the last holding 952 bytes, so piece 3
  // has 3 blocks.
  auto content = random_bytes(3 * 65536 + 3000, 6);  // 4 pieces, short last block
  auto path = sb_.root() / "f.mp4";
  auto pm = create_ok(path, content);
  ASSERT_TRUE(pm);
  // Stores every allocated block until allocation returns nothing, which here means all blocks are
  // in.
  for (;;) {
    auto blocks = pm->alloc_block_indexs(16);
    if (!blocks) break;
    for (auto b : *blocks) store(*pm, content, b);
  }
  EXPECT_TRUE(pm->is_finished());
  EXPECT_EQ(pm->completed_blocks(), pm->block_count());
  ASSERT_TRUE(eventually([&] { return pm->is_integrity_ok(); }));
  // Once the final check passes, the .verify file is removed.
  EXPECT_FALSE(std::filesystem::exists(path.string() + ".verify"));
  EXPECT_EQ(test::read_file(path), std::string(content.begin(), content.end()));  // 0xEE padding not written
  EXPECT_EQ(pm->read_data(content.size() - 10, 100), Bytes(content.end() - 10, content.end()));
  for (std::uint64_t k = 0; k < 4; ++k) EXPECT_TRUE(pm->is_piece_verified(k));
}

TEST_F(PieceManagerTest, CorruptPieceIsResetOnceNextPieceBegins) {
  auto content = random_bytes(3 * 65536, 7);
  auto path = sb_.root() / "f.mp4";
  auto pm = create_ok(path, content);
  auto bad = content;
  bad[100] ^= 1;
  // Flipping byte 100 spoils block 0, so piece 0's hash cannot match.
  for (std::uint64_t b = 0; b < 64; ++b) store(*pm, bad, b);
  EXPECT_EQ(pm->get_block_state(5), BlockState::Downloaded);
  store(*pm, content, 65);  // not a piece start: no check
  store(*pm, content, 64);  // opens piece 1: piece 0 is checked
  // The mismatch turns every block of piece 0 back to NotDownloaded and leaves piece 1's blocks
  // alone.
  ASSERT_TRUE(eventually([&] { return pm->get_block_state(5) == BlockState::NotDownloaded; }));
  EXPECT_FALSE(pm->is_piece_verified(0));
  EXPECT_EQ(pm->get_block_state(63), BlockState::NotDownloaded);
  EXPECT_EQ(pm->get_block_state(64), BlockState::Downloaded);

  for (std::uint64_t b = 0; b < 64; ++b) store(*pm, content, b);
  for (std::uint64_t b = 66; b < 129; ++b) store(*pm, content, b);  // 128 opens piece 2: piece 1 checked
  ASSERT_TRUE(eventually([&] { return pm->is_piece_verified(1); }));
  // Verifying piece 1 sets its flag byte in .verify to 0xFF.
  EXPECT_EQ(test::read_file(path.string() + ".verify")[1], '\xFF');
}

TEST_F(PieceManagerTest, PieceIsNotHashedWhileABlockWaitsForTheWriter) {
  // Block 63 counts as received but is not in the mapping yet, as when it still waits in the
  // writer's queue behind the block that opened the next piece.
  auto content = random_bytes(2 * 65536, 9);
  auto path = sb_.root() / "f.mp4";
  auto pm = create_ok(path, content);
  for (std::uint64_t b = 0; b < 63; ++b) store(*pm, content, b);
  pm->set_block_state(63, BlockState::Downloaded);
  store(*pm, content, 64);  // opens piece 1: piece 0 is due for its check
  const Bytes block64(content.begin() + 64 * 1024, content.begin() + 65 * 1024);
  // Read through the file, not the mapping the writer is writing to.
  ASSERT_TRUE(eventually([&] {
    return test::read_file(path).substr(64 * 1024, 1024) == std::string(block64.begin(), block64.end());
  }));  // the writer ran
  // Block 63's data never reached the mapping, so the piece is not ready and both ways of hashing
  // it return false.
  EXPECT_FALSE(pm->piece_ready_to_check(0));
  EXPECT_FALSE(pm->verify_file_piece_integrity_mmap(0, *pm->mapping()));
  EXPECT_FALSE(verify_by_reading(pm, 0));
  // Not a mismatch: the received blocks stay, nothing is fetched again.
  EXPECT_EQ(pm->get_block_state(0), BlockState::Downloaded);
  EXPECT_EQ(pm->get_block_state(62), BlockState::Downloaded);
  EXPECT_FALSE(pm->is_piece_verified(0));
}

TEST_F(PieceManagerTest, FinalCheckFailureResetsPieceAndClearsFinished) {
  // 131073 bytes make 129 blocks: pieces 0 and 1 have 64 blocks each, and piece 2 is only block
  // 128.
  auto content = random_bytes(2 * 65536 + 1, 8);  // the last piece is one block, never queued
  auto path = sb_.root() / "f.mp4";
  auto pm = create_ok(path, content);
  auto bad = content;
  bad.back() ^= 0xFF;
  for (std::uint64_t b = 0; b < pm->block_count(); ++b) store(*pm, b == 128 ? bad : content, b);
  // Every block is in, so allocation ends and is_finished turns true before the final check has
  // run.
  EXPECT_EQ(pm->alloc_block_indexs(16), std::nullopt);
  ASSERT_TRUE(pm->is_finished());
  // The final check then finds block 128 wrong, resets it and clears the finished state.
  ASSERT_TRUE(eventually([&] { return !pm->is_finished(); }));
  EXPECT_EQ(pm->get_block_state(128), BlockState::NotDownloaded);
  EXPECT_FALSE(pm->is_integrity_ok());

  // Only the reset block is handed out again.
  EXPECT_EQ(pm->alloc_block_indexs(16), (std::optional<std::vector<std::uint32_t>>{{128}}));
  store(*pm, content, 128);
  EXPECT_EQ(pm->alloc_block_indexs(16), std::nullopt);
  ASSERT_TRUE(eventually([&] { return pm->is_integrity_ok(); }));
  EXPECT_EQ(test::read_file(path), std::string(content.begin(), content.end()));
}

TEST_F(PieceManagerTest, VerifyByReadingTheFile) {
  auto content = random_bytes(3 * 65536, 9);
  auto path = sb_.root() / "f.mp4";
  auto pm = create_ok(path, content);
  EXPECT_FALSE(verify_by_reading(pm, 2));  // blocks missing
  for (std::uint64_t b = 128; b < 192; ++b) store(*pm, content, b);
  // Stored blocks reach the file only after the writer copies them, hence the retry.
  ASSERT_TRUE(eventually([&] { return verify_by_reading(pm, 2); }));  // once the writer copied them
  EXPECT_TRUE(pm->is_block_integrity_ok(130));
  // With three pieces, index 3 is past the end and reads as false.
  EXPECT_FALSE(verify_by_reading(pm, 3));  // out of range

  auto bad = content;
  bad[0] ^= 1;
  for (std::uint64_t b = 0; b < 64; ++b) store(*pm, bad, b);
  // Gives the writer time to copy the corrupt blocks before the piece is read back.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(verify_by_reading(pm, 0));
  EXPECT_EQ(pm->get_block_state(0), BlockState::Downloaded);  // reading changes no state
}

TEST_F(PieceManagerTest, LoopsEndWhenManagerIsReleased) {
  auto content = random_bytes(70000, 10);
  auto path = sb_.root() / "f.mp4";
  std::weak_ptr<PieceManager> weak;
  std::weak_ptr<BlockQueue> queue;
  {
    auto pm = create_ok(path, content);
    weak = pm;
    queue = pm->block_queue();
  }
  // A loop may hold it for the length of one wake-up, never longer.
  EXPECT_TRUE(eventually([&] { return weak.expired(); }, std::chrono::seconds(3)));
  ASSERT_TRUE(eventually([&] { return queue.expired(); }));  // the writer ended and let its queue go
}

}  // namespace
}  // namespace fluxa::storage
