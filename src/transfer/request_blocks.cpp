/*
 * Keeps a fixed set of request slots that several threads can touch at once. add_block claims a
 * free slot with a compare-and-swap on its in_use flag, and del_block releases the slot holding a
 * given index. scan_timeouts walks the occupied slots and picks the blocks to ask for again.
 * count_ tracks how many slots are claimed, so add and delete can return early when the window is
 * full or empty.
 */
#include "transfer/request_blocks.hpp"

namespace fluxa::transfer {

bool RequestBlocks::add_block(std::uint32_t block_index, std::uint32_t sent, std::uint32_t rto) {
  if (count_.load() >= kSlots) return false;
  for (auto& s : slots_) {
    std::uint8_t free = 0;
    // The count check above only allows an early exit; this compare-exchange is what decides, so
    // two callers cannot claim the same slot.
    if (!s.in_use.compare_exchange_strong(free, 1)) continue;
    count_.fetch_add(1);
    s.block_index = block_index;
    s.sent = sent;
    s.rto = rto;
    s.retries = 0;
    return true;
  }
  return false;
}

std::optional<RequestBlocks::SlotView> RequestBlocks::get_block(std::uint32_t block_index) const {
  for (const auto& s : slots_) {
    // Matching is on block_index alone, so a released slot that still holds the index is returned
    // with in_use false.
    if (s.block_index.load() == block_index)
      return SlotView{s.sent.load(), s.block_index.load(), s.rto.load(), s.in_use.load() != 0, s.retries.load()};
  }
  return std::nullopt;
}

bool RequestBlocks::del_block(std::uint32_t block_index) {
  if (count_.load() == 0) return false;
  for (auto& s : slots_) {
    if (s.block_index.load() != block_index) continue;
    std::uint8_t used = 1;
    if (s.in_use.compare_exchange_strong(used, 0)) {
      count_.fetch_sub(1);
      return true;
    }
  }
  return false;
}

RequestBlocks::Scan RequestBlocks::scan_timeouts(std::uint32_t now, std::uint32_t rto) {
  Scan r;
  for (auto& s : slots_) {
    if (s.in_use.load() == 0) continue;
    ++r.in_use;
    // A slot at kMaxRetries is only counted as dead and stays occupied until del_block frees it.
    if (s.retries.load() >= kMaxRetries) {
      ++r.dead;
    } else if (static_cast<std::uint32_t>(now - s.sent.load()) > rto) {
      r.resend.push_back(s.block_index.load());
      s.retries.fetch_add(1);
    }
  }
  return r;
}

}  // namespace fluxa::transfer
