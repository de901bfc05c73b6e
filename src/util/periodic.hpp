#pragma once
// The wait of a periodic loop: the first tick comes at once, later ones every `period`; a
// loop that fell behind does not burst to catch up.
#include <algorithm>
#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace fluxa {

class PeriodicTicks {
 public:
  explicit PeriodicTicks(std::chrono::steady_clock::duration period)
      : period_(period), next_(std::chrono::steady_clock::now()) {}

  boost::asio::awaitable<void> next_tick() {
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, next_);
    co_await t.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    next_ = std::max(next_ + period_, std::chrono::steady_clock::now());
  }

 private:
  std::chrono::steady_clock::duration period_;
  std::chrono::steady_clock::time_point next_;
};

}  // namespace fluxa
