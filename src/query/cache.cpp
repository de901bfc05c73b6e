/*
 * Stores query answers in per-URL files under the application-data folder. The file name comes
 * from the URL's MD5. encode_cache and decode_cache define the binary layout, and the file
 * functions wrap them with a durable replace on write and a whole-file read.
 */
#include "query/cache.hpp"

#include <system_error>

#include "platform/file.hpp"
#include "platform/folders.hpp"
#include "util/log.hpp"
#include "platform/md5.hpp"

namespace fluxa::query {
namespace {

auto logger() {
  static auto l = log::get("fluxa::task::mirror::query");
  return l;
}

}  // namespace

// Fails if no application-data root exists or the folders cannot be created. Folders that already
// exist are not an error.
Result<std::filesystem::path> get_app_data_file_path(std::string_view name) {
  auto root = platform::app_data_root();
  if (!root) {
    logger()->error("Could not find app data directory");
    return make_error("Could not find app data directory");
  }
  auto dir = *root / "fluxa" / "info_cache";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return make_error(ec.message());
  return dir / name;
}

// The same URL always maps to the same file name, whatever characters the URL holds.
std::string cache_file_name(std::string_view url) { return to_hex(md5(as_bytes(url))); }

// The layout is a 64-bit little-endian URL length, the URL, full_hash, file_size, file_time, a
// 64-bit part-hash length, the part hashes and part_size. decode_cache reads the fields back in
// this order, with each integer as 64-bit little-endian.
Bytes encode_cache(const QueryResponse& q) {
  ByteWriter w(64 + q.download_url.size() + q.part_hash.size());
  w.le(static_cast<std::uint64_t>(q.download_url.size())).bytes(as_bytes(q.download_url));
  w.bytes(q.full_hash).le(q.file_size).le(q.file_time);
  w.le(static_cast<std::uint64_t>(q.part_hash.size())).bytes(q.part_hash);
  w.le(q.part_size);
  return w.take();
}

Result<QueryResponse> decode_cache(ByteSpan bytes) {
  ByteReader r(bytes);
  QueryResponse q;
  auto url_len = r.le<std::uint64_t>();
  if (!url_len) return make_error("cache file truncated");
  // The recorded length is clamped to the input size before the cast, so a huge value cannot wrap.
  // The size check then rejects any length the file cannot hold.
  auto url = r.take(static_cast<std::size_t>(std::min<std::uint64_t>(*url_len, bytes.size())));
  if (!url || url->size() != *url_len) return make_error("cache file truncated");
  q.download_url.assign(url->begin(), url->end());
  if (!r.bytes(q.full_hash)) return make_error("cache file truncated");
  auto size = r.le<std::uint64_t>();
  auto time = r.le<std::uint64_t>();
  auto parts_len = r.le<std::uint64_t>();
  if (!size || !time || !parts_len) return make_error("cache file truncated");
  auto parts = r.take(static_cast<std::size_t>(std::min<std::uint64_t>(*parts_len, bytes.size())));
  if (!parts || parts->size() != *parts_len) return make_error("cache file truncated");
  auto part_size = r.le<std::uint64_t>();
  if (!part_size) return make_error("cache file truncated");
  // The file must end exactly after part_size. Any bytes left over make the whole cache entry
  // invalid.
  if (!r.at_end()) return make_error("cache file has trailing bytes");
  q.file_size = *size;
  q.file_time = *time;
  q.part_hash.assign(parts->begin(), parts->end());
  q.part_size = *part_size;
  return q;
}

Status serialize_to_file(const QueryResponse& q, const std::filesystem::path& path) {
  Bytes bytes = encode_cache(q);
  return platform::replace_file_durably(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Reads the whole file at once. Any failure to open, size or read is returned, and query_info
// treats that as a cache miss.
Result<QueryResponse> deserialize_from_file(const std::filesystem::path& path) {
  auto f = platform::File::open(path, platform::File::Mode::Read);
  if (!f) return f.error();
  auto size = (*f)->size();
  if (!size) return size.error();
  Bytes bytes(*size);
  if (auto st = (*f)->read_exact_at(0, bytes); !st) return st.error();
  return decode_cache(bytes);
}

}  // namespace fluxa::query
