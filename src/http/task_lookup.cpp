/*
 * Turns the path segment of a task route back into a media URL and finds the session task that URL
 * names. Tasks are looked up through a snapshot of session.task_index, checking the download table
 * before the upload table for each hash.
 */
#include "http/task_lookup.hpp"

#include "transfer/download_task.hpp"
#include "util/utf8.hpp"

namespace fluxa::http {
namespace {

// The URL-safe base64 alphabet in order: 'A' is 0, 'a' is 26, '0' is 52, '-' 62, '_' 63; any other
// character gives -1.
int value_of(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

}  // namespace

Result<std::string> decode_task_url(std::string_view text) {
  // One leftover character holds only 6 bits, too few for a byte; an empty text passes and decodes
  // to an empty string.
  if (text.size() % 4 == 1) return make_error("dangling base64 character");
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = value_of(c);
    if (v < 0) return make_error("invalid base64 character");
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      // Example "QQ": 'Q' is 16; after both, acc is 1040 and bits is 12, so one byte (1040 >> 4) &
      // 0xFF = 65, 'A', leaves 4 bits whose value 0 passes the check below. Bits stays under 14,
      // so the shifted-out high bits of acc never matter.
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return make_error("non-zero leftover bits");
  if (!is_valid_utf8(out)) return make_error("not UTF-8");
  return out;
}

std::vector<net::FileHash> get_task_hash_list(const net::NetworkSession& session) {
  std::vector<net::FileHash> out;
  for (const auto& [id, hash] : session.task_index.snapshot()) out.push_back(hash);
  return out;
}

std::optional<net::FileHash> find_task_by_url(const net::NetworkSession& session, std::string_view url) {
  for (const auto& hash : get_task_hash_list(session)) {
    // The first matching hash in snapshot order wins.
    if (auto d = session.get_download_task(hash); d && d->query().download_url == url) return hash;
    if (auto u = session.get_upload_task(hash); u && u->url().find(url) != std::string::npos) return hash;
  }
  return std::nullopt;
}

}  // namespace fluxa::http
