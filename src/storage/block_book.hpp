#pragma once
// The bookkeeping of one download: a state byte and a request time per block, a verified flag
// per piece and the allocation cursor. Plain logic: the caller gives the time and provides
// exclusive access (PieceManager holds one mutex around every call).
#include <atomic>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "storage/block_state.hpp"

namespace fluxa::storage {

struct TimeoutReport {
  std::uint64_t requested = 0;                   // blocks that had a request time
  std::uint64_t expired = 0;                     // of those, given back
  std::uint64_t downloading_from_cursor = 0;     // after the pass
  std::uint64_t not_downloaded_from_cursor = 0;  // after the pass
};

// What an allocation that found nothing to hand out did.
enum class AllocEnd { None, GaveBack, Finished };

class BlockBook {
 public:
  static constexpr std::uint64_t kRequestTimeoutMs = 2000;

  explicit BlockBook(std::uint64_t file_size);

  std::uint64_t file_size() const { return file_size_; }
  std::uint64_t block_count() const { return block_count_; }
  std::uint64_t piece_size() const { return piece_size_; }
  std::uint64_t piece_count() const { return piece_count_; }
  std::uint64_t blocks_per_piece() const { return blocks_per_piece_; }
  std::uint64_t start_block_index() const { return start_block_index_; }
  std::uint32_t completed_blocks() const { return completed_blocks_.load(std::memory_order_relaxed); }
  bool is_finished() const { return finished_.load(std::memory_order_acquire); }
  bool is_integrity_ok() const { return integrity_ok_.load(std::memory_order_acquire); }
  std::uint64_t request_time(std::uint64_t i) const { return block_request_times_[i]; }

  // Initial state from the side files (nothing = the file is absent).
  void load_block_states(const std::optional<std::vector<std::uint8_t>>& fbs);
  void load_piece_flags(const std::optional<std::vector<std::uint8_t>>& verify);

  BlockState get_block_state(std::uint64_t i) const;
  void set_block_state(std::uint64_t i, BlockState s);
  // `end` tells the caller what to log once it has let go of its lock.
  std::optional<std::vector<std::uint32_t>> alloc_block_indexs(std::size_t count, std::uint64_t now_ms,
                                                               AllocEnd* end = nullptr);
  void set_start_block_index(std::uint64_t b);
  void reset_block_start_pos();
  // The bookkeeping of a received block: true when its bytes are to be written.
  bool accept_block(std::uint64_t i);
  TimeoutReport expire_requests(std::uint64_t now_ms);

  // Blocks [first, end) of piece k, clipped to the file.
  std::pair<std::uint64_t, std::uint64_t> piece_blocks(std::uint64_t k) const;
  bool piece_complete(std::uint64_t k) const;
  bool is_piece_verified(std::uint64_t k) const { return k < piece_count_ && piece_verified_[k] != 0; }
  void mark_piece_verified(std::uint64_t k) { piece_verified_[k] = 1; }
  // Every block of the piece becomes NotDownloaded (its digest did not match).
  void reset_piece(std::uint64_t k);
  // Every block of the piece becomes Downloaded, counting those that were not.
  void complete_piece(std::uint64_t k);
  bool all_pieces_verified() const;

  bool is_block_integrity_ok(std::uint64_t i) const;
  std::pair<std::uint64_t, std::uint64_t> block_index_to_piece_index_and_offset(std::uint64_t i) const {
    return {i / blocks_per_piece_, i % blocks_per_piece_};
  }

  void set_finished(bool v) { finished_.store(v, std::memory_order_release); }
  void set_integrity_ok() { integrity_ok_.store(true, std::memory_order_release); }

 private:
  std::optional<std::uint64_t> find_byte(std::uint8_t b, std::uint64_t from, std::uint64_t to) const;
  void take(std::uint64_t i, std::uint64_t now_ms, std::vector<std::uint32_t>& out);
  void take_from(std::uint64_t from, std::size_t count, std::uint64_t now_ms, std::vector<std::uint32_t>& out);

  std::uint64_t file_size_;
  std::uint64_t block_count_;
  std::uint64_t piece_size_;
  std::uint64_t piece_count_;
  std::uint64_t blocks_per_piece_;

  std::vector<std::uint8_t> block_states_;
  std::vector<std::uint64_t> block_request_times_;
  std::vector<std::uint8_t> piece_verified_;
  std::uint64_t start_block_index_ = 0;
  std::atomic<std::uint32_t> completed_blocks_{0};
  std::atomic<bool> finished_{false};
  std::atomic<bool> integrity_ok_{false};
};

}  // namespace fluxa::storage
