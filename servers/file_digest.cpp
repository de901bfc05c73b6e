/*
 * Computes the MD5 of a whole file and of each piece, with the piece size and count taken from the
 * storage geometry helpers. The file is opened twice: an async task feeds a per-piece hasher
 * through chunks that stop at piece boundaries, while the calling thread feeds the whole-file
 * hasher in 1 MiB chunks. Both threads write into the same FileDigests, the task only into `parts`
 * and the caller only into `full`. The caller joins the task before it returns any result.
 */
#include "file_digest.hpp"

#include <algorithm>
#include <functional>
#include <future>
#include <thread>

#include <openssl/evp.h>

#include "platform/file.hpp"
#include "storage/geometry.hpp"

namespace fluxa::servers {
namespace {

constexpr std::size_t kChunk = 1 << 20;

struct Md5 {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  Md5() { EVP_DigestInit_ex(ctx, EVP_md5(), nullptr); }
  ~Md5() { EVP_MD_CTX_free(ctx); }
  void update(const std::uint8_t* p, std::size_t n) { EVP_DigestUpdate(ctx, p, n); }
  // Writes the 16-byte digest and restarts the context, so the next piece is hashed from a clean
  // state.
  void finish_into(std::uint8_t* out) {
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, out, &len);
    EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
  }
};

// Feeds [0, size) to `consume` in chunks that never cross a multiple of `boundary`.
Status read_in_chunks(const platform::File& f, std::uint64_t size, std::uint64_t boundary,
                      const std::function<void(const std::uint8_t*, std::size_t, std::uint64_t)>& consume) {
  std::vector<std::uint8_t> buf(kChunk);
  std::uint64_t off = 0;
  while (off < size) {
    // The chunk is the smallest of 1 MiB, the bytes left and the distance to the next multiple of
    // boundary; with a 1.5 MiB boundary at offset 1 MiB, n is 0.5 MiB, so a piece digest closes
    // exactly at the piece's end.
    std::uint64_t n = std::min<std::uint64_t>({std::uint64_t{kChunk}, size - off, boundary - off % boundary});
    if (auto st = f.read_exact_at(off, std::span(buf).first(n)); !st) return st;
    consume(buf.data(), n, off);
    off += n;
  }
  return {};
}

}  // namespace

Result<FileDigests> digest_file(const std::filesystem::path& path) {
  auto whole_file = platform::File::open(path, platform::File::Mode::Read);
  if (!whole_file) return whole_file.error();
  auto size = (*whole_file)->size();
  if (!size) return size.error();
  FileDigests d;
  d.size = *size;
  std::uint64_t piece = storage::calc_block_size(*size);
  std::uint64_t pieces = storage::calc_block_num_from_file_size(*size);
  // Sixteen digest bytes per piece, written in place by the task below.
  d.parts.resize(16 * pieces);

  auto parts_job = std::async(std::launch::async, [&]() -> Status {
    auto f = platform::File::open(path, platform::File::Mode::Read);
    if (!f) return f.error();
    Md5 h;
    return read_in_chunks(**f, d.size, piece, [&](const std::uint8_t* p, std::size_t n, std::uint64_t off) {
      h.update(p, n);
      // A piece closes when a chunk ends on a piece boundary or at the end of the file; because no
      // chunk crosses a boundary, off / piece is the index of the piece being closed.
      if ((off + n) % piece == 0 || off + n == d.size) h.finish_into(d.parts.data() + 16 * (off / piece));
    });
  });
  Md5 whole;
  Status full = read_in_chunks(**whole_file, d.size, kChunk,
                               [&](const std::uint8_t* p, std::size_t n, std::uint64_t) { whole.update(p, n); });
  whole.finish_into(d.full.data());
  // Joined before any error is returned, so the task never outlives `d` or `path`, which it
  // captures by reference.
  Status parts = parts_job.get();
  if (!full) return full.error();
  if (!parts) return parts.error();
  return d;
}

}  // namespace fluxa::servers
