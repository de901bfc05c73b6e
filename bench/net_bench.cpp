// Scrambling cost per datagram: framing a 93-byte block request and enveloping a 1079-byte
// data packet, and unscrambling each, against one zlib crc32 pass over the same bytes.
#include <benchmark/benchmark.h>

#include <cstring>

#include <zlib.h>

#include "net/encrypt.hpp"
#include "net/frame.hpp"
#include "net/records.hpp"

namespace {

using namespace fluxa;
using namespace fluxa::net;

// Sixteen block indexes, all 7, behind a default head; only the record's size and layout matter
// for the timing.
Bytes block_request() { return build_get_file_data({}, std::vector<std::uint32_t>(16, 7)); }
Bytes data_packet() {
  // 1079 bytes of filler with the first byte set to 2; frame_data receives these bytes as the
  // packet.
  Bytes p(1079, 0x5A);
  p[0] = 2;
  return p;
}

void BM_frame_block_request(benchmark::State& state) {
  Bytes rec = block_request();
  // One Datagram serves every round, and each call writes it again.
  Datagram d;
  for (auto _ : state) {
    benchmark::DoNotOptimize(frame_command(rec, 42, d));
    // Touching the framed buffer keeps the framing writes from being optimised away.
    benchmark::DoNotOptimize(d.buffer.data());
  }
  // Each round counts the record plus 20 bytes, e.g. 93 + 20 = 113 bytes per iteration for this
  // request.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (rec.size() + 20)));
}
BENCHMARK(BM_frame_block_request);

void BM_envelope_data_packet(benchmark::State& state) {
  Bytes pkt = data_packet();
  Datagram d;
  for (auto _ : state) {
    benchmark::DoNotOptimize(frame_data(pkt, d));
    benchmark::DoNotOptimize(d.buffer.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * pkt.size()));
}
BENCHMARK(BM_envelope_data_packet);

// Unscrambling works in place, so each round restores the datagram first (a memcpy, also in
// the reference).
template <bool kCommand>
void decrypt(benchmark::State& state) {
  Datagram d;
  // The datagram is framed once, outside the timed loop; kCommand picks the block request or the
  // data packet.
  if (kCommand) (void)frame_command(block_request(), 42, d);
  else (void)frame_data(data_packet(), d);
  // wire keeps the untouched framed bytes; work is the scratch copy that each round decrypts.
  Bytes wire(d.bytes().begin(), d.bytes().end());
  Bytes work(wire.size());
  for (auto _ : state) {
    std::memcpy(work.data(), wire.data(), wire.size());
    if (!decrypt_data_v2(work)) state.SkipWithError("decrypt failed");
    benchmark::DoNotOptimize(work.data());
  }
  // Throughput counts the whole framed datagram, not only the record inside it.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * wire.size()));
}
void BM_decrypt_block_request(benchmark::State& state) { decrypt<true>(state); }
void BM_decrypt_data_packet(benchmark::State& state) { decrypt<false>(state); }
BENCHMARK(BM_decrypt_block_request);
BENCHMARK(BM_decrypt_data_packet);

// The reference copies and checksums n bytes per round, the same per-round work as the decrypt
// loop.
void crc_reference(benchmark::State& state, std::size_t n) {
  Bytes wire(n, 0x33), work(n);
  for (auto _ : state) {
    std::memcpy(work.data(), wire.data(), n);
    benchmark::DoNotOptimize(::crc32(0, work.data(), static_cast<uInt>(n)));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}
// The sizes match the decrypted datagrams: 93 + 20 + 12 = 125 bytes for the request and 1079 + 12
// = 1091 bytes for the packet.
void BM_crc32_block_request(benchmark::State& state) { crc_reference(state, 93 + 20 + 12); }
void BM_crc32_data_packet(benchmark::State& state) { crc_reference(state, 1079 + 12); }
BENCHMARK(BM_crc32_block_request);
BENCHMARK(BM_crc32_data_packet);

}  // namespace

BENCHMARK_MAIN();
