/*
 * Tracks the download of one file as one state byte per block and one verified flag per piece, and
 * hands out blocks to request. Start-up must call load_block_states before load_piece_flags.
 * Otherwise the reset in load_block_states would wipe the blocks that the flags marked Downloaded.
 * After that, alloc_block_indexs stamps blocks Downloading with the caller's time, accept_block or
 * the piece calls settle them, and expire_requests returns stale ones to NotDownloaded. The cursor
 * start_block_index_ makes allocation begin at the position the caller is most interested in.
 */
#include "storage/block_book.hpp"

#include <algorithm>
#include <cstring>

#include "storage/geometry.hpp"
#include "util/log.hpp"

namespace fluxa::storage {
namespace {

auto logger() {
  static auto l = log::get("fluxa::task::p2p::piece");
  return l;
}

}  // namespace

// A zero piece_size_ falls back to 64 blocks per piece, so the later divisions by
// blocks_per_piece_ never divide by zero.
BlockBook::BlockBook(std::uint64_t file_size)
    : file_size_(file_size),
      block_count_(block_count_of(file_size)),
      piece_size_(calc_block_size(file_size)),
      piece_count_(calc_block_num_from_file_size(file_size)),
      blocks_per_piece_(piece_size_ == 0 ? 64 : piece_size_ / kBlockSize),
      block_states_(block_count_, kNotDownloadedByte),
      block_request_times_(block_count_, 0),
      piece_verified_(piece_count_, 0) {}

// completed_blocks_ is not changed here, only the state bytes and the cursor. When every block is
// already Downloaded, the cursor stays at 0.
void BlockBook::load_block_states(const std::optional<std::vector<std::uint8_t>>& fbs) {
  std::fill(block_states_.begin(), block_states_.end(), kNotDownloadedByte);
  start_block_index_ = 0;
  if (!fbs) return;
  logger()->debug("FBS文件大小:{}", fbs->size());
  // A file of another length or with foreign bytes: what it says about existing blocks is
  // kept, everything else starts NotDownloaded.
  std::uint64_t n = std::min<std::uint64_t>(fbs->size(), block_count_);
  for (std::uint64_t i = 0; i < n; ++i) block_states_[i] = from_byte((*fbs)[i]) ? (*fbs)[i] : kNotDownloadedByte;
  auto first_missing = std::find_if(block_states_.begin(), block_states_.end(),
                                    [](std::uint8_t b) { return b != kDownloadedByte; });
  if (first_missing != block_states_.end()) {
    start_block_index_ = static_cast<std::uint64_t>(first_missing - block_states_.begin());
    logger()->debug("起始位置:{}", start_block_index_);
  }
}

// A byte of 0xFF marks a verified piece; all of its blocks become Downloaded and each of them adds
// one to completed_blocks_. Any other byte, and any piece past the end of the file, stays
// unverified.
void BlockBook::load_piece_flags(const std::optional<std::vector<std::uint8_t>>& verify) {
  std::fill(piece_verified_.begin(), piece_verified_.end(), 0);
  if (!verify) return;
  logger()->debug("verify文件大小:{}", verify->size());
  auto first_unverified = std::find_if(verify->begin(), verify->end(), [](std::uint8_t b) { return b != 0xFF; });
  if (first_unverified != verify->end())
    logger()->debug("起始片位置:{}", first_unverified - verify->begin());
  std::uint64_t n = std::min<std::uint64_t>(verify->size(), piece_count_);
  for (std::uint64_t k = 0; k < n; ++k) {
    if ((*verify)[k] != 0xFF) continue;
    auto [first, end] = piece_blocks(k);
    for (std::uint64_t i = first; i < end; ++i) {
      block_states_[i] = kDownloadedByte;
      block_request_times_[i] = 0;
      completed_blocks_.fetch_add(1, std::memory_order_relaxed);
    }
    piece_verified_[k] = 1;
  }
}

// An index past the end reads as Downloaded, so a caller scanning beyond the last block finds
// nothing to fetch.
BlockState BlockBook::get_block_state(std::uint64_t i) const {
  if (i >= block_count_) return BlockState::Downloaded;
  if (auto s = from_byte(block_states_[i])) return *s;
  // Loading admits only the three codes, so this is a broken invariant.
  logger()->error("未定义的状态");
  return BlockState::NotDownloaded;
}

// Setting Downloading here keeps whatever request time the block had; only take stamps one, and
// expire_requests examines only stamped blocks.
void BlockBook::set_block_state(std::uint64_t i, BlockState s) {
  if (i >= block_count_) return;
  switch (s) {
    case BlockState::NotDownloaded:
      block_request_times_[i] = 0;
      break;
    case BlockState::Downloading:
      break;
    case BlockState::Downloaded:
      block_request_times_[i] = 0;
      if (block_states_[i] != kDownloadedByte) completed_blocks_.fetch_add(1, std::memory_order_relaxed);
      break;
  }
  block_states_[i] = to_byte(s);
}

// The search is a memchr over the state bytes in [from, to), and the result is an absolute block
// index.
std::optional<std::uint64_t> BlockBook::find_byte(std::uint8_t b, std::uint64_t from, std::uint64_t to) const {
  if (from >= to) return std::nullopt;
  const auto* base = block_states_.data();
  const void* hit = std::memchr(base + from, b, to - from);
  if (hit == nullptr) return std::nullopt;
  return static_cast<std::uint64_t>(static_cast<const std::uint8_t*>(hit) - base);
}

// A request time of 0 means no request is pending, so now_ms must be nonzero for expire_requests
// to see this block.
void BlockBook::take(std::uint64_t i, std::uint64_t now_ms, std::vector<std::uint32_t>& out) {
  block_states_[i] = kDownloadingByte;
  block_request_times_[i] = now_ms;
  out.push_back(static_cast<std::uint32_t>(i));
}

// count is the total size wanted for out, not a number to add to it.
void BlockBook::take_from(std::uint64_t from, std::size_t count, std::uint64_t now_ms,
                          std::vector<std::uint32_t>& out) {
  std::uint64_t i = from;
  while (out.size() < count) {
    auto hit = find_byte(kNotDownloadedByte, i, block_count_);
    if (!hit) break;
    take(*hit, now_ms, out);
    i = *hit + 1;
  }
}

// Take count 3, a cursor at 10, and only blocks 4 and 12 NotDownloaded: the first pass returns
// [12] and block 4 waits for a later call. The second pass runs only when the first found nothing.
std::optional<std::vector<std::uint32_t>> BlockBook::alloc_block_indexs(std::size_t count, std::uint64_t now_ms,
                                                                        AllocEnd* end) {
  if (end != nullptr) *end = AllocEnd::None;
  if (is_finished() || count == 0) return std::nullopt;
  std::vector<std::uint32_t> out;
  out.reserve(count);

  // First pass: from the cursor, so that what the player needs next comes first.
  take_from(start_block_index_, count, now_ms, out);
  if (!out.empty()) return out;

  // Second pass: blocks before the cursor.
  take_from(0, count, now_ms, out);
  if (!out.empty()) return out;

  // Every missing block is already requested: give them all back so that any peer may fetch
  // them (end game); with nothing requested either, the download is complete.
  bool any_downloading = false;
  for (std::uint64_t i = 0; i < block_count_; ++i) {
    if (block_states_[i] == kDownloadingByte) {
      any_downloading = true;
      block_states_[i] = kNotDownloadedByte;
      block_request_times_[i] = 0;
    }
  }
  // Both passes found no NotDownloaded block, so with none Downloading either, every block is
  // Downloaded.
  if (!any_downloading) {
    set_finished(true);
  } else {
    start_block_index_ = 0;
  }
  if (end != nullptr) *end = any_downloading ? AllocEnd::GaveBack : AllocEnd::Finished;
  return std::nullopt;
}

// b is rounded down to the first block of its piece: with 64 blocks per piece, b = 130 gives 128.
// Moving back, the cursor goes to the first block in [128, cursor) that is not Downloaded, and
// stays put if all of them are.
void BlockBook::set_start_block_index(std::uint64_t b) {
  std::uint64_t p = (b / blocks_per_piece_) * blocks_per_piece_;
  if (p >= block_count_) return;
  if (start_block_index_ < p) {
    start_block_index_ = p;
  } else if (start_block_index_ > p) {
    for (std::uint64_t i = p; i < start_block_index_; ++i) {
      if (block_states_[i] != kDownloadedByte) {
        start_block_index_ = i;
        break;
      }
    }
  }
}

// The cursor only moves forward here, and it stays where it is when no later block is missing.
void BlockBook::reset_block_start_pos() {
  for (std::uint64_t i = start_block_index_; i < block_count_; ++i) {
    if (block_states_[i] != kDownloadedByte) {
      start_block_index_ = i;
      return;
    }
  }
}

// A duplicate or out-of-range block returns false, so its bytes are neither written nor counted
// twice.
bool BlockBook::accept_block(std::uint64_t i) {
  if (i >= block_count_ || block_states_[i] == kDownloadedByte) return false;
  block_request_times_[i] = 0;
  completed_blocks_.fetch_add(1, std::memory_order_relaxed);
  block_states_[i] = kDownloadedByte;
  return true;
}

TimeoutReport BlockBook::expire_requests(std::uint64_t now_ms) {
  TimeoutReport r;
  for (std::uint64_t i = 0; i < block_count_; ++i) {
    std::uint64_t t = block_request_times_[i];
    if (t == 0) continue;
    ++r.requested;
    // Expiry needs strictly more than kRequestTimeoutMs: a block stamped at 1000 survives at 3000
    // and is given back at 3001.
    if (t + kRequestTimeoutMs < now_ms) {
      block_request_times_[i] = 0;
      block_states_[i] = kNotDownloadedByte;
      ++r.expired;
    }
  }
  // The counts from the cursor are taken after expiry, so blocks just given back count as
  // NotDownloaded.
  for (std::uint64_t i = start_block_index_; i < block_count_; ++i) {
    if (block_states_[i] == kDownloadingByte) ++r.downloading_from_cursor;
    else if (block_states_[i] == kNotDownloadedByte) ++r.not_downloaded_from_cursor;
  }
  return r;
}

// The last piece may be short. With 150 blocks and 64 per piece, piece 2 is [128, 150), and a
// piece past the end gives an empty range.
std::pair<std::uint64_t, std::uint64_t> BlockBook::piece_blocks(std::uint64_t k) const {
  std::uint64_t first = std::min(k * blocks_per_piece_, block_count_);
  std::uint64_t end = std::min(first + blocks_per_piece_, block_count_);
  return {first, end};
}

// An empty range counts as complete, because all_of over no blocks is true.
bool BlockBook::piece_complete(std::uint64_t k) const {
  auto [first, end] = piece_blocks(k);
  return std::all_of(block_states_.begin() + static_cast<std::ptrdiff_t>(first),
                     block_states_.begin() + static_cast<std::ptrdiff_t>(end),
                     [](std::uint8_t b) { return b == kDownloadedByte; });
}

void BlockBook::reset_piece(std::uint64_t k) {
  auto [first, end] = piece_blocks(k);
  for (std::uint64_t i = first; i < end; ++i) set_block_state(i, BlockState::NotDownloaded);
}

// Through set_block_state, only blocks that were not already Downloaded add to completed_blocks_.
void BlockBook::complete_piece(std::uint64_t k) {
  auto [first, end] = piece_blocks(k);
  for (std::uint64_t i = first; i < end; ++i) set_block_state(i, BlockState::Downloaded);
}

// With no pieces at all this returns true.
bool BlockBook::all_pieces_verified() const {
  return std::all_of(piece_verified_.begin(), piece_verified_.end(), [](std::uint8_t f) { return f != 0; });
}

// A block is judged by the verified flag of the piece that holds it.
bool BlockBook::is_block_integrity_ok(std::uint64_t i) const {
  return is_piece_verified(i / blocks_per_piece_);
}

}  // namespace fluxa::storage
