// Files the engine reads back: config.json, the task store, a query cache file, and a
// download's ".fbs"/".verify" side files.
#include <fstream>

#include "config/config.hpp"
#include "config/task_store.hpp"
#include "fuzz_env.hpp"
#include "query/cache.hpp"
#include "storage/block_book.hpp"
#include "util/bytes.hpp"

namespace {

// Truncates any existing file, so a shorter input leaves no tail from an earlier run behind.
void write_all(const std::filesystem::path& p, std::span<const std::uint8_t> bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The file size comes from the first 4 bytes (kept small), the rest splits into the two files.
void side_files(std::span<const std::uint8_t> in) {
  if (in.size() < 5) return;
  // Bytes 0 to 2 form a little-endian value with one added, so the size lies between 1 and
  // 16,777,216 and is never zero; bytes 10 00 00 give 17.
  std::uint64_t size = (std::uint64_t{in[0]} | std::uint64_t{in[1]} << 8 | std::uint64_t{in[2]} << 16) + 1;
  // Byte 3 is the .fbs length, capped at what follows the four header bytes; with 9 input bytes
  // and byte 3 equal to 200, split is 5 and .verify is empty.
  std::size_t split = in[3] < in.size() - 4 ? in[3] : in.size() - 4;
  auto rest = in.subspan(4);
  std::vector<std::uint8_t> fbs(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(split));
  std::vector<std::uint8_t> verify(rest.begin() + static_cast<std::ptrdiff_t>(split), rest.end());
  fluxa::storage::BlockBook book(size);
  book.load_block_states(fbs);
  book.load_piece_flags(verify);
  // Up to three allocation rounds, each accepting every index returned, stop early once the call
  // yields no value.
  for (int round = 0; round < 3; ++round) {
    auto got = book.alloc_block_indexs(16, 1000 + round);
    if (!got) break;
    for (auto b : *got) (void)book.accept_block(b);
  }
  (void)book.expire_requests(100000);
  (void)book.all_pieces_verified();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto& root = fluxa::fuzz::sandbox();
  auto [selector, rest] = fluxa::fuzz::select(data, size);
  // Selector values 3, 7, 11 and so on all reach the side-file reader.
  switch (selector % 4) {
    case 0:
      (void)fluxa::config::parse_config(std::string_view(reinterpret_cast<const char*>(rest.data()), rest.size()));
      break;
    case 1: {
      auto path = fluxa::config::get_app_data_file_path("tasks.dat");
      if (!path) break;
      std::filesystem::create_directories(path->parent_path());
      // The input goes to disk first so that read_file_metadata reads it back from the real path.
      write_all(*path, rest);
      if (auto records = fluxa::config::read_file_metadata())
        for (const auto& r : *records) (void)fluxa::config::debug_form(r);
      break;
    }
    case 2: {
      (void)fluxa::query::decode_cache(rest);
      auto path = root / "cache.bin";
      write_all(path, rest);
      (void)fluxa::query::deserialize_from_file(path);
      break;
    }
    default:
      side_files(rest);
  }
  return 0;
}
