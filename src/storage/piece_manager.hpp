#pragma once
// One download's storage: block and piece bookkeeping, the pre-sized mapped data file, its
// side files, and the writer, verification and request time-out loops.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "platform/mapping.hpp"
#include "query/query_response.hpp"
#include "storage/block_book.hpp"
#include "storage/block_queue.hpp"
#include "util/result.hpp"

namespace fluxa::storage {

std::uint64_t now_ms();  // wall clock, milliseconds since the Unix epoch

class PieceManager : public std::enable_shared_from_this<PieceManager> {
 public:
  static constexpr std::size_t kVerifyQueueCapacity = 102400;

  // Builds the state from the side files, creates the data file at full size and maps it, then
  // starts the loops on the calling coroutine's executor. Fails, saying why, when the file is
  // empty, the part hashes are short, or the data file cannot be created, sized or mapped.
  static boost::asio::awaitable<Result<std::shared_ptr<PieceManager>>> create(
      std::filesystem::path file_path, std::shared_ptr<const query::QueryResponse> file_info);

  const std::filesystem::path& file_path() const { return file_path_; }
  const query::QueryResponse& file_info() const { return *file_info_; }
  std::uint64_t file_size() const { return book_.file_size(); }
  std::uint64_t block_count() const { return book_.block_count(); }
  std::uint64_t piece_size() const { return book_.piece_size(); }
  std::uint64_t piece_count() const { return book_.piece_count(); }
  std::uint32_t completed_blocks() const { return book_.completed_blocks(); }
  std::uint64_t start_block_index() const;
  bool is_finished() const { return book_.is_finished(); }
  bool is_integrity_ok() const { return book_.is_integrity_ok(); }

  BlockState get_block_state(std::uint64_t i) const;
  void set_block_state(std::uint64_t i, BlockState s);
  std::optional<std::vector<std::uint32_t>> alloc_block_indexs(std::size_t count);
  void set_start_block_index(std::uint64_t b);
  void reset_block_start_pos();
  void store_block(std::uint32_t i, std::span<const std::uint8_t> data);
  bool is_block_integrity_ok(std::uint64_t i) const;
  std::pair<std::uint64_t, std::uint64_t> block_index_to_piece_index_and_offset(std::uint64_t i) const {
    return book_.block_index_to_piece_index_and_offset(i);
  }
  bool is_piece_verified(std::uint64_t k) const;

  // Bytes [offset, min(offset + len, file size)) of the data file.
  std::vector<std::uint8_t> read_data(std::uint64_t offset, std::uint64_t len) const;

  // Checks piece k in the mapping; a mismatch resets the piece's blocks. Blocks: hashes.
  bool verify_file_piece_integrity_mmap(std::uint64_t k, platform::FileMapping& map);
  // Checks piece k by reading the file (for a waiting player); a mismatch changes nothing.
  boost::asio::awaitable<bool> verify_file_piece_integrity(std::uint64_t k);
  // The final whole-file check; true when every piece matched. Blocks: hashes and flushes.
  bool verify_file_integrity_mmap();

  // Used by the loops.
  std::shared_ptr<platform::FileMapping> mapping() const { return map_; }
  std::shared_ptr<BlockQueue> block_queue() const { return block_queue_; }
  bool piece_blocks_all_downloaded(std::uint64_t k) const;
  // Called by the writer once block i is in the mapping.
  void note_block_written(std::uint64_t i);
  // Every block of piece k received and copied into the mapping: only then can it be hashed.
  bool piece_ready_to_check(std::uint64_t k) const;
  std::pair<std::uint64_t, std::uint64_t> piece_blocks(std::uint64_t k) const { return book_.piece_blocks(k); }
  std::uint64_t blocks_per_piece() const { return book_.blocks_per_piece(); }
  TimeoutReport expire_requests(std::uint64_t now);
  std::filesystem::path verify_path() const;

  // For tests that drive the clock.
  std::optional<std::vector<std::uint32_t>> alloc_block_indexs_at(std::size_t count, std::uint64_t now);

  PieceManager(std::filesystem::path file_path, std::shared_ptr<const query::QueryResponse> file_info,
               boost::asio::any_io_executor ex);

 private:
  // Digest of [start, end) of the mapping against the part hash of piece k.
  bool piece_digest_matches(std::uint64_t k, std::span<const std::uint8_t> bytes) const;
  Status build_files();  // blocking
  void count_blocks_written_before();
  void forget_blocks_written(std::uint64_t k);

  std::filesystem::path file_path_;
  std::shared_ptr<const query::QueryResponse> file_info_;
  mutable std::mutex mu_;  // every state change of book_; never held across a wait or I/O
  BlockBook book_;
  std::shared_ptr<platform::FileMapping> map_;  // read_map, shared with the loops
  std::shared_ptr<BlockQueue> block_queue_;
  // A received block may still wait in the writer's queue; hashing its piece before it is
  // copied would reject good data. Counted per piece, without the mutex.
  std::unique_ptr<std::atomic<std::uint32_t>[]> written_per_piece_;
};

}  // namespace fluxa::storage
