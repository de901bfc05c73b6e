#pragma once
// An unbounded multi-producer queue with one asynchronous consumer. Producers never wait.
#include <deque>
#include <mutex>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace fluxa {

template <class T>
class AsyncQueue {
 public:
  // A capacity of 0 means unbounded.
  explicit AsyncQueue(boost::asio::any_io_executor ex, std::size_t capacity = 0)
      : capacity_(capacity), doorbell_(std::move(ex), 1) {}

  // False once the queue is closed, or when it is full (the item is dropped).
  bool push(T item) {
    bool was_empty;
    {
      std::lock_guard lock(mu_);
      if (closed_) return false;
      if (capacity_ != 0 && items_.size() >= capacity_) return false;
      was_empty = items_.empty();
      items_.push_back(std::move(item));
    }
    // The consumer waits only after finding the queue empty: ring only then.
    if (was_empty) doorbell_.try_send(boost::system::error_code{});
    return true;
  }

  // Items already queued are still handed out.
  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    doorbell_.close();
  }

  // The next item if one is queued, without waiting.
  std::optional<T> try_pop() {
    std::lock_guard lock(mu_);
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  // The next item in push order; nothing once the queue is closed and empty.
  boost::asio::awaitable<std::optional<T>> pop() {
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (!items_.empty()) {
          T item = std::move(items_.front());
          items_.pop_front();
          co_return item;
        }
        if (closed_) co_return std::nullopt;
      }
      co_await doorbell_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
  }

 private:
  std::size_t capacity_;
  std::mutex mu_;
  std::deque<T> items_;
  bool closed_ = false;
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> doorbell_;
};

}  // namespace fluxa
