#pragma once
// The request window of one peer: 16 lock-free slots.
#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <vector>

namespace fluxa::transfer {

class RequestBlocks {
 public:
  static constexpr std::size_t kSlots = 16;
  static constexpr std::uint8_t kMaxRetries = 10;

  struct SlotView {
    std::uint32_t sent;
    std::uint32_t block_index;
    std::uint32_t rto;
    bool in_use;
    std::uint8_t retries;
  };
  struct Scan {
    std::vector<std::uint32_t> resend;  // timed-out blocks to ask for again
    std::size_t dead = 0;               // slots re-requested ten times already
    std::size_t in_use = 0;
  };

  bool add_block(std::uint32_t block_index, std::uint32_t sent, std::uint32_t rto);
  std::optional<SlotView> get_block(std::uint32_t block_index) const;
  bool del_block(std::uint32_t block_index);
  std::uint8_t get_count() const { return count_.load(); }
  // The time-out scan: every slot older than `rto` is re-requested (until its tenth time).
  Scan scan_timeouts(std::uint32_t now, std::uint32_t rto);

 private:
  struct Slot {
    std::atomic<std::uint32_t> sent{0};
    std::atomic<std::uint32_t> block_index{0};
    std::atomic<std::uint32_t> rto{0};
    std::atomic<std::uint8_t> in_use{0};
    std::atomic<std::uint8_t> retries{0};
  };
  std::array<Slot, kSlots> slots_;
  std::atomic<std::uint8_t> count_{0};
};

}  // namespace fluxa::transfer
