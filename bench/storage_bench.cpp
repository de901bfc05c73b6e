// Piece storage figures, each beside a reference measured in the same run:
//   piece verification vs raw MD5, the receive path vs plain memcpy into a mapping, and the
//   steady-state cost of allocation + store on a 4 GiB file vs a 64 MiB one.
#include <benchmark/benchmark.h>

#include <cstring>
#include <filesystem>
#include <future>
#include <random>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "platform/mapping.hpp"
#include "storage/block_book.hpp"
#include "storage/geometry.hpp"
#include "storage/piece_manager.hpp"
#include "storage/task_files.hpp"
#include "platform/md5.hpp"

namespace {

namespace asio = boost::asio;
using namespace fluxa;
using storage::PieceManager;

std::filesystem::path bench_dir() {
  static std::filesystem::path dir = [] {
    auto d = std::filesystem::temp_directory_path() / ("fluxa-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(d);
    return d;
  }();
  return dir;
}

// The engine's runtime in miniature: io threads plus the blocking pool.
struct Runtime {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::vector<std::thread> threads;
  Runtime() {
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
  }
  ~Runtime() {
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }
  std::shared_ptr<PieceManager> open(const std::filesystem::path& path, std::shared_ptr<const query::QueryResponse> q) {
    auto r = asio::co_spawn(io, PieceManager::create(path, std::move(q)), asio::use_future).get();
    if (!r.ok()) throw std::runtime_error(r.error().message);
    return *r;
  }
};

Runtime& runtime() {
  static Runtime rt;
  return rt;
}

// A file of `size` bytes with random content (or sparse zeros) and its description.
std::shared_ptr<query::QueryResponse> make_file(const std::filesystem::path& path, std::uint64_t size, bool random) {
  auto q = std::make_shared<query::QueryResponse>();
  q->file_size = size;
  std::uint64_t ps = storage::calc_block_size(size);
  std::uint64_t pieces = storage::calc_block_num_from_file_size(size);
  (void)storage::create_file(path, size);
  if (!random) {
    q->part_hash.assign(16 * pieces, 0);
    return q;
  }
  auto map = std::move(*platform::FileMapping::map(path));
  std::mt19937_64 gen(42);
  auto* words = reinterpret_cast<std::uint64_t*>(map->data());
  for (std::uint64_t i = 0; i < size / 8; ++i) words[i] = gen();
  for (std::uint64_t k = 0; k < pieces; ++k) {
    auto d = md5(map->bytes().subspan(k * ps, std::min(ps, size - k * ps)));
    q->part_hash.insert(q->part_hash.end(), d.begin(), d.end());
  }
  (void)map->flush();  // so that no measured run pays for writing the sample out
  return q;
}

constexpr std::uint64_t kVerifySize = 256ull << 20;

void BM_piece_verify(benchmark::State& state) {
  auto path = bench_dir() / "verify.bin";
  static auto q = make_file(path, kVerifySize, true);
  for (auto _ : state) {
    state.PauseTiming();
    storage::delete_file(path.string() + ".verify");
    auto pm = runtime().open(path, q);
    // In a download the writer has touched every page of this mapping before the final check.
    auto map = pm->mapping();
    volatile std::uint8_t sink = 0;
    for (std::size_t off = 0; off < map->size(); off += 4096) sink = sink + map->data()[off];
    state.ResumeTiming();
    if (!pm->verify_file_integrity_mmap()) state.SkipWithError("verification failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kVerifySize));
}
BENCHMARK(BM_piece_verify)->Iterations(4)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_raw_md5(benchmark::State& state) {
  auto path = bench_dir() / "verify.bin";
  if (!std::filesystem::exists(path)) make_file(path, kVerifySize, true);
  auto map = std::move(*platform::FileMapping::map(path));
  std::uint64_t ps = storage::calc_block_size(kVerifySize);
  for (auto _ : state) {
    for (std::uint64_t off = 0; off < kVerifySize; off += ps) benchmark::DoNotOptimize(md5(map->bytes().subspan(off, ps)));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kVerifySize));
}
BENCHMARK(BM_raw_md5)->Iterations(4)->Unit(benchmark::kMillisecond)->UseRealTime();

constexpr std::uint64_t kReceiveSize = 64ull << 20;

// store_block of every block of a 64 MiB file until the writer has put the last one in place.
void BM_receive_path(benchmark::State& state) {
  auto path = bench_dir() / "receive.bin";
  static auto q = make_file(path, kReceiveSize, false);
  std::vector<std::uint8_t> block(1024);
  const std::uint64_t blocks = kReceiveSize / 1024;
  std::uint8_t round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    storage::delete_file(path.string() + ".verify");
    auto pm = runtime().open(path, q);
    ++round;
    state.ResumeTiming();
    for (std::uint64_t i = 0; i < blocks; ++i) {
      block[0] = round;
      pm->store_block(static_cast<std::uint32_t>(i), block);
    }
    while (pm->read_data((blocks - 1) * 1024, 1)[0] != round) std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * blocks));
}
BENCHMARK(BM_receive_path)->Iterations(8)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_memcpy_into_mapping(benchmark::State& state) {
  auto path = bench_dir() / "memcpy.bin";
  make_file(path, kReceiveSize, false);
  auto map = std::move(*platform::FileMapping::map(path));
  std::vector<std::uint8_t> block(1024, 1);
  const std::uint64_t blocks = kReceiveSize / 1024;
  for (auto _ : state) {
    for (std::uint64_t i = 0; i < blocks; ++i) {
      block[0] = static_cast<std::uint8_t>(i);
      std::memcpy(map->data() + i * 1024, block.data(), 1024);
    }
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * blocks));
}
BENCHMARK(BM_memcpy_into_mapping)->Iterations(8)->Unit(benchmark::kMillisecond)->UseRealTime();

// Steady state of a download: alloc_block_indexs(16) then 16 store_block, at a cursor position
// given in per mille of the file (1000 = as close to the end as the run allows).
constexpr std::int64_t kAllocRounds = 8000;

void alloc_store(benchmark::State& state, std::uint64_t file_size, const char* name) {
  auto path = bench_dir() / name;
  auto q = make_file(path, file_size, false);
  storage::delete_file(path.string() + ".verify");
  auto pm = runtime().open(path, q);
  const std::uint64_t needed = 16 * kAllocRounds;
  std::uint64_t start = pm->block_count() * static_cast<std::uint64_t>(state.range(0)) / 1000;
  start = std::min(start, pm->block_count() - needed);
  pm->set_start_block_index(start);
  pm->reset_block_start_pos();
  std::vector<std::uint8_t> block(1024, 7);
  for (auto _ : state) {
    auto taken = pm->alloc_block_indexs(16);
    for (auto b : *taken) pm->store_block(b, block);
  }
  state.SetItemsProcessed(state.iterations() * 16);
  pm.reset();
  std::filesystem::remove(path);
}

void BM_alloc_store_4gib(benchmark::State& state) { alloc_store(state, 4ull << 30, "alloc4g.bin"); }
void BM_alloc_store_64mib(benchmark::State& state) { alloc_store(state, 64ull << 20, "alloc64m.bin"); }
BENCHMARK(BM_alloc_store_4gib)->Arg(0)->Arg(500)->Arg(1000)->Iterations(kAllocRounds);
BENCHMARK(BM_alloc_store_64mib)->Arg(0)->Iterations(kAllocRounds);

// The bookkeeping alone (alloc_block_indexs + the state part of store_block), without the
// writer and the piece checks that share the machine with it.
void alloc_store_book(benchmark::State& state, std::uint64_t file_size) {
  storage::BlockBook book(file_size);
  std::uint64_t start = book.block_count() * static_cast<std::uint64_t>(state.range(0)) / 1000;
  start = std::min(start, book.block_count() - 16 * kAllocRounds);
  book.set_start_block_index(start);
  std::vector<std::uint8_t> fbs(book.block_count(), 0x00);
  std::fill(fbs.begin(), fbs.begin() + static_cast<std::ptrdiff_t>(start), 0xFF);
  book.load_block_states(fbs);
  std::uint64_t now = 1;
  for (auto _ : state) {
    auto taken = book.alloc_block_indexs(16, ++now);
    for (auto b : *taken) {
      book.accept_block(b);
      book.reset_block_start_pos();
    }
  }
  state.SetItemsProcessed(state.iterations() * 16);
}
void BM_alloc_book_4gib(benchmark::State& state) { alloc_store_book(state, 4ull << 30); }
void BM_alloc_book_64mib(benchmark::State& state) { alloc_store_book(state, 64ull << 20); }
BENCHMARK(BM_alloc_book_4gib)->Arg(0)->Arg(500)->Arg(1000)->Iterations(kAllocRounds);
BENCHMARK(BM_alloc_book_64mib)->Arg(0)->Iterations(kAllocRounds);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(bench_dir(), ec);
  return 0;
}
