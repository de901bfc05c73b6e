#pragma once
// Round-trip estimator of one peer, in integer milliseconds.
#include <atomic>
#include <cstdint>

namespace fluxa::transfer {

// Wall-clock milliseconds since the epoch, truncated to 32 bits.
std::uint32_t wall_ms32();

class Reckon {
 public:
  static constexpr std::uint32_t kMinRto = 50;
  static constexpr std::uint32_t kMaxRto = 6000;

  void init();
  // One sample (ms) taken at `now` (wall ms); ignored when closer than `min_gap` to the last.
  void measure(std::uint32_t sample, std::uint32_t min_gap, std::uint32_t now);
  std::uint32_t get_rtt() const { return srtt_.load(); }
  std::uint32_t rto() const { return rto_.load(); }
  std::uint32_t rttvar() const { return rttvar_.load(); }
  bool inited() const { return inited_.load(); }

  static std::uint32_t clamp(std::int64_t x);

 private:
  std::atomic<std::uint32_t> last_{0};
  std::atomic<std::uint32_t> sample_{0};
  std::atomic<std::uint32_t> rto_{0};
  std::atomic<std::uint32_t> srtt_{0};
  std::atomic<std::uint32_t> rttvar_{25};
  std::atomic<bool> inited_{false};
};

}  // namespace fluxa::transfer
