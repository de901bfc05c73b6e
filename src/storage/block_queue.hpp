#pragma once
// The unbounded writer queue: many producers (the data path), one consumer (the writer loop).
// Items gather in a vector that the consumer swaps out whole, so that steady traffic
// allocates nothing.
#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "storage/geometry.hpp"

namespace fluxa::storage {

struct QueuedBlock {
  std::array<std::uint8_t, kBlockSize> data;
  std::uint32_t index;
};

class BlockQueue {
 public:
  explicit BlockQueue(boost::asio::any_io_executor ex) : doorbell_(std::move(ex), 1) {}

  // False when the consumer is gone: the block is discarded.
  bool push(std::uint32_t index, std::span<const std::uint8_t> data);
  void close();
  bool closed() const;

  // Waits until blocks are queued or the deadline passes, then swaps the queued blocks into
  // `out` (which the caller has emptied). Returns false once the queue is closed.
  boost::asio::awaitable<bool> take(std::vector<QueuedBlock>& out, std::chrono::steady_clock::time_point deadline);

 private:
  mutable std::mutex mu_;
  std::vector<QueuedBlock> items_;
  bool closed_ = false;
  // A hint that items arrived; the truth is `items_`.
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> doorbell_;
};

}  // namespace fluxa::storage
