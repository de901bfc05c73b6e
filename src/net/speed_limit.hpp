#pragma once
#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

namespace fluxa::net {

// Byte counters of the current one-second window and the limits they are compared with.
struct SpeedLimit {
  std::atomic<std::uint64_t> current_upload_rate{0};
  std::atomic<std::uint64_t> current_download_rate{0};
  std::atomic<std::uint64_t> download_rate_limit{std::numeric_limits<std::uint64_t>::max()};
  std::atomic<std::uint64_t> upload_rate_limit{std::numeric_limits<std::uint64_t>::max()};

  void add_current_upload_rate(std::uint64_t n) { current_upload_rate.fetch_add(n, std::memory_order_relaxed); }
  void add_current_download_rate(std::uint64_t n) { current_download_rate.fetch_add(n, std::memory_order_relaxed); }
  std::uint64_t get_current_download_rate() const { return current_download_rate.load(std::memory_order_relaxed); }
  std::uint64_t get_download_rate_limit() const { return download_rate_limit.load(std::memory_order_relaxed); }
};

// Zeroes the two counters every second (first tick at once) while the SpeedLimit exists.
void start_speed_limit_reset(const boost::asio::any_io_executor& ex, const std::shared_ptr<SpeedLimit>& limit);

}  // namespace fluxa::net
