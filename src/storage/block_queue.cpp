/*
 * Collects received blocks from any thread under one mutex and hands them in whole batches to one
 * coroutine consumer. push rings a one-slot channel only when it finds the queue empty, and take
 * rechecks the vector after each ring or deadline. close drops queued blocks and closes the
 * channel, which wakes a waiting take.
 */
#include "storage/block_queue.hpp"

#include <algorithm>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace fluxa::storage {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

bool BlockQueue::push(std::uint32_t index, std::span<const std::uint8_t> data) {
  bool was_empty;
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    was_empty = items_.empty();
    auto& item = items_.emplace_back();
    // At most kBlockSize bytes are copied and the rest of the slot is zero-filled: 300 bytes give
    // 300 copied and 724 zeros.
    std::size_t n = std::min(data.size(), item.data.size());
    std::memcpy(item.data.data(), data.data(), n);
    if (n < item.data.size()) std::memset(item.data.data() + n, 0, item.data.size() - n);
    item.index = index;
  }
  // The consumer waits only after finding the queue empty: ring only then.
  if (was_empty) doorbell_.try_send(boost::system::error_code{});
  return true;
}

void BlockQueue::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    items_.clear();
  }
  doorbell_.close();
}

bool BlockQueue::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

asio::awaitable<bool> BlockQueue::take(std::vector<QueuedBlock>& out, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (closed_) co_return false;
      if (!items_.empty()) {
        // The swap hands over every queued block and keeps out's emptied buffer, so capacity
        // circulates instead of being reallocated.
        items_.swap(out);
        co_return true;
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) co_return true;
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    // Whichever finishes first ends the wait, and its result is ignored because the loop rechecks
    // items_ under the lock; a stale ring only costs one extra pass.
    co_await (doorbell_.async_receive(asio::as_tuple(asio::use_awaitable)) ||
              timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  }
}

}  // namespace fluxa::storage
