/*
 * Keeps a round-trip estimate for each peer. Each error moves the smoothed RTT by 1/8 and the mean
 * deviation by 1/4. The timeout is srtt plus four deviations, clamped to kMinRto and kMaxRto.
 */
#include "transfer/reckon.hpp"

#include <chrono>

namespace fluxa::transfer {

std::uint32_t wall_ms32() {
  using namespace std::chrono;
  auto since = system_clock::now().time_since_epoch();
  auto secs = static_cast<std::uint32_t>(duration_cast<seconds>(since).count());
  auto nanos = static_cast<std::uint32_t>(duration_cast<nanoseconds>(since).count() % 1000000000);
  // Wraps about every 49.7 days; differences taken by unsigned subtraction stay correct across the
  // wrap.
  return secs * 1000u + nanos / 1000000u;  // 32-bit arithmetic on purpose
}

std::uint32_t Reckon::clamp(std::int64_t x) {
  auto v = static_cast<std::uint32_t>(x);
  if (v > kMaxRto) v = kMaxRto;
  if (v < kMinRto) v = kMinRto;
  return v;
}

void Reckon::init() {
  if (inited_.load()) return;
  sample_ = 1000;
  srtt_ = 1000;
  rttvar_ = 25;
  rto_ = clamp(1000 + 4 * 25);
  inited_ = true;
}

void Reckon::measure(std::uint32_t sample, std::uint32_t min_gap, std::uint32_t now) {
  if (now < last_.load()) last_ = now;
  if (now < last_.load() + min_gap) return;
  last_ = now;
  sample_ = sample;
  std::int64_t srtt = srtt_.load();
  std::int64_t rttvar = rttvar_.load();
  std::int64_t err = static_cast<std::int64_t>(sample) - srtt;
  // Example: srtt 1000, rttvar 25 and sample 300 give err -700, srtt 913 (division truncates),
  // rttvar 193 and a timeout of 1685 before clamping.
  srtt += err / 8;
  rttvar += ((err < 0 ? -err : err) - rttvar) / 4;
  srtt_ = static_cast<std::uint32_t>(srtt);
  rttvar_ = static_cast<std::uint32_t>(rttvar);
  rto_ = clamp(srtt + 4 * rttvar);
}

}  // namespace fluxa::transfer
