// The query server's first query of a 1 GiB file: producing F (whole-file MD5) and H (piece
// MD5s) against one plain MD5 pass over the same file, in the same run.
#include <benchmark/benchmark.h>

#include <cstring>
#include <filesystem>
#include <random>

#include <openssl/evp.h>

#include "file_digest.hpp"
#include "platform/file.hpp"

namespace {

using namespace fluxa;
// 1 << 30 = 1073741824 bytes.
constexpr std::uint64_t kSize = 1ull << 30;

const std::filesystem::path& sample() {
  // The static lambda writes the file only on the first call, and both benchmarks share it. The
  // process id in the name keeps runs that happen at the same time apart.
  static std::filesystem::path path = [] {
    auto p = std::filesystem::temp_directory_path() / ("fluxa-query-bench-" + std::to_string(::getpid()) + ".bin");
    auto f = std::move(*platform::File::open(p, platform::File::Mode::ReadWriteCreate));
    std::vector<std::uint8_t> chunk(1 << 20);
    // The fixed seed gives the same content on every run.
    std::mt19937_64 gen(3);
    for (std::uint64_t off = 0; off < kSize; off += chunk.size()) {
      // Each 1 MiB chunk is filled 8 bytes at a time. kSize is a multiple of the chunk, so exactly
      // 1024 writes cover the file with no partial tail.
      for (std::size_t i = 0; i < chunk.size(); i += 8) {
        std::uint64_t v = gen();
        std::memcpy(chunk.data() + i, &v, 8);
      }
      (void)f->write_at(off, chunk);
    }
    return p;
  }();
  return path;
}

void BM_query_digest(benchmark::State& state) {
  const auto& path = sample();
  for (auto _ : state) {
    // digest_file is timed end to end, with its own reading of the file.
    auto d = servers::digest_file(path);
    if (!d) state.SkipWithError("digest failed");
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}
// Three iterations on wall-clock time, because each round reads the whole file.
BENCHMARK(BM_query_digest)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_raw_md5_pass(benchmark::State& state) {
  const auto& path = sample();
  // The file is opened once, outside the loop, so only reading and hashing are timed.
  auto f = std::move(*platform::File::open(path, platform::File::Mode::Read));
  std::vector<std::uint8_t> buf(1 << 20);
  for (auto _ : state) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
    // Whole 1 MiB reads; kSize divides evenly, so the last read ends exactly at the end of the
    // file.
    for (std::uint64_t off = 0; off < kSize; off += buf.size()) {
      (void)f->read_exact_at(off, buf);
      EVP_DigestUpdate(ctx, buf.data(), buf.size());
    }
    unsigned char out[16];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, out, &len);
    EVP_MD_CTX_free(ctx);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_raw_md5_pass)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  // This overload takes an error_code, so a failed removal is ignored instead of throwing.
  std::filesystem::remove(sample(), ec);
  return 0;
}
