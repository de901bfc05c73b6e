/*
 * Runs each download's background coroutines, each holding only a weak reference to the
 * PieceManager. The writer drains the BlockQueue into the mapped file and counts copied blocks.
 * When a block opens a new piece, the writer spawns a check of the previous piece; that check
 * waits for the piece, then posts its index to a bounded channel read by the verify loop. Every
 * five seconds the writer tests for completion, and a separate loop expires stalled requests every
 * two seconds.
 */
#include "storage/piece_loops.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "storage/piece_manager.hpp"
#include "storage/task_files.hpp"
#include "util/log.hpp"
#include "util/periodic.hpp"
#include "util/runtime.hpp"
#include "util/utf8.hpp"

namespace fluxa::storage {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using VerifyQueue = asio::experimental::concurrent_channel<void(boost::system::error_code, std::uint64_t)>;

constexpr auto kWriterDeadline = 5s;
constexpr auto kTimeoutPeriod = 2s;
constexpr auto kPieceCheckWait = 3s;
// A piece check polls up to five times, three seconds apart, so at most about fifteen seconds pass
// before it queues the piece anyway.
constexpr int kPieceCheckWaits = 5;

auto logger() {
  static auto l = log::get("fluxa::task::p2p::piece");
  return l;
}

asio::awaitable<void> sleep_for(Clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Gives stalled requests back every 2 seconds (first tick at once).
asio::awaitable<void> request_timeout_loop(std::weak_ptr<PieceManager> weak) {
  PeriodicTicks ticks(kTimeoutPeriod);
  for (;;) {
    co_await ticks.next_tick();
    auto pm = weak.lock();
    if (!pm) co_return;
    TimeoutReport r = pm->expire_requests(now_ms());
    logger()->debug("下载中块数量:{}", r.requested);
    logger()->debug("下载中块数量2:{}", r.downloading_from_cursor);
    logger()->debug("未下载块数量2:{}", r.not_downloaded_from_cursor);
    // The loop ends once the whole file has passed its check.
    if (pm->is_integrity_ok()) co_return;
  }
}

// Hashes queued pieces and records each verified one in the ".verify" file.
asio::awaitable<void> verify_loop(std::weak_ptr<PieceManager> weak, std::shared_ptr<VerifyQueue> queue,
                                  std::shared_ptr<platform::FileMapping> map) {
  std::filesystem::path verify_path;
  if (auto pm = weak.lock()) verify_path = pm->verify_path();
  // An empty path means the manager was already gone: the loop is skipped and the channel is
  // closed.
  while (!verify_path.empty()) {
    auto [ec, k] = co_await queue->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    auto pm = weak.lock();
    if (!pm) break;
    auto check = [pm, k = k, map] { return pm->verify_file_piece_integrity_mmap(k, *map); };
    // Hashing blocks, so it runs on the blocking pool; a false result records nothing here.
    if (co_await rt::run_blocking(std::move(check))) {
      auto record = [verify_path, k = k] {
        // One byte at offset k marks piece k in the ".verify" file, which build_files sized to one
        // byte per piece.
        const std::uint8_t verified = 0xFF;
        if (auto st = write_file(verify_path, k, std::span(&verified, 1)); !st)
          logger()->error("cannot record verified piece {} in {}: {}", k, path_to_utf8(verify_path), st.error().message);
      };
      co_await rt::run_blocking(std::move(record));
    }
  }
  logger()->debug("验证线程退出");
  queue->close();
}

// Waits (a bounded while) for the piece's blocks to arrive, then queues it for hashing.
asio::awaitable<void> piece_check_request(std::shared_ptr<PieceManager> pm, std::uint64_t k,
                                          std::shared_ptr<VerifyQueue> queue) {
  for (int i = 0; i < kPieceCheckWaits; ++i) {
    if (pm->piece_ready_to_check(k)) break;
    co_await sleep_for(kPieceCheckWait);
  }
  // The index is queued even when the waits ran out; the verifier then returns false for an
  // unready piece without resetting it. The send suspends while the channel is full.
  if (!pm->is_piece_verified(k))
    co_await queue->async_send(boost::system::error_code{}, k, asio::as_tuple(asio::use_awaitable));
}

void copy_into_mapping(platform::FileMapping& map, const QueuedBlock& b, std::uint64_t block_count,
                       std::uint64_t file_size) {
  std::uint64_t offset = std::uint64_t{b.index} * kBlockSize;
  if (offset >= map.size()) return;
  // The last block copies only the file's tail: a file of 2500 bytes with 3 blocks puts block 2 at
  // offset 2048 with 452 bytes, and the padding is left out.
  std::uint64_t n = b.index + 1 == block_count ? file_size - offset : kBlockSize;
  n = std::min<std::uint64_t>(n, map.size() - offset);
  std::memcpy(map.data() + offset, b.data.data(), n);
}

// What the writer does at its 5-second deadline; false ends the loop.
asio::awaitable<bool> writer_deadline(const std::weak_ptr<PieceManager>& weak) {
  auto pm = weak.lock();
  if (!pm) {
    logger()->debug("PM不存在");
    co_return false;
  }
  if (!pm->is_finished()) co_return true;
  if (pm->is_integrity_ok()) {
    logger()->debug("文件写入完成");
    co_return false;
  }
  // The whole-file check hashes, so it runs on the blocking pool; a failure keeps the loop running
  // until the next deadline.
  auto check = [pm] { return pm->verify_file_integrity_mmap(); };
  bool passed = co_await rt::run_blocking(std::move(check));
  if (!passed) co_return true;
  logger()->debug("文件写入完成");
  co_return false;
}

// Copies received blocks into the file, asks for a check of each piece once the next one
// begins, and runs the final whole-file check once nothing is left to fetch.
asio::awaitable<void> writer_loop(std::weak_ptr<PieceManager> weak, std::shared_ptr<BlockQueue> blocks,
                                  std::shared_ptr<platform::FileMapping> map, std::uint64_t file_size,
                                  std::uint64_t block_count, std::uint64_t blocks_per_piece) {
  auto ex = co_await asio::this_coro::executor;
  auto deadline = Clock::now() + kWriterDeadline;
  if (auto pm = weak.lock()) {
    logger()->debug("片大小:{},片数量:{}", pm->piece_size(), pm->piece_count());
  }
  auto verify_queue = std::make_shared<VerifyQueue>(ex, PieceManager::kVerifyQueueCapacity);
  asio::co_spawn(ex, verify_loop(weak, verify_queue, map), asio::detached);

  std::vector<QueuedBlock> batch;
  for (;;) {
    batch.clear();
    if (!co_await blocks->take(batch, deadline)) break;
    auto pm = weak.lock();
    for (const auto& b : batch) {
      copy_into_mapping(*map, b, block_count, file_size);
      // Blocks are still copied when the manager is gone, but they are then not counted.
      if (pm) pm->note_block_written(b.index);
    }
    for (const auto& b : batch) {
      std::uint64_t i = b.index;
      // With 256 blocks per piece, block 512 triggers the check of piece 1. Blocks of the first
      // piece never trigger a check, and the last piece has no successor, so it is left to the
      // whole-file check.
      if (i % blocks_per_piece != 0 || i < blocks_per_piece) continue;
      // The block opens a piece: the previous one should be complete now.
      if (!pm) {
        logger()->debug("复制文件具柄失败0");
        continue;
      }
      asio::co_spawn(ex, piece_check_request(pm, i / blocks_per_piece - 1, verify_queue), asio::detached);
    }
    // The strong reference is dropped before take waits, so this loop never keeps the manager
    // alive.
    pm.reset();
    if (Clock::now() < deadline) continue;
    deadline = Clock::now() + kWriterDeadline;
    if (!co_await writer_deadline(weak)) break;
  }
  // Closing both queues ends the verify loop and makes later pushes return false.
  verify_queue->close();
  blocks->close();
}

}  // namespace

void start_piece_loops(const asio::any_io_executor& ex, const std::shared_ptr<PieceManager>& pm) {
  std::weak_ptr<PieceManager> weak = pm;
  asio::co_spawn(ex,
                 writer_loop(weak, pm->block_queue(), pm->mapping(), pm->file_size(), pm->block_count(),
                             pm->blocks_per_piece()),
                 asio::detached);
  asio::co_spawn(ex, request_timeout_loop(weak), asio::detached);
}

}  // namespace fluxa::storage
