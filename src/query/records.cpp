/*
 * Encodes the query request and decodes the map-shaped reply. A request is MsgReader written
 * through the codec writers and then framed. A reply is unframed, then read as a u32 result code
 * followed by an ItemInfo map record, and one of its fields nests a list of DownUrl map records.
 * MapData reads every map record through a key-to-reader table, and each entry writes straight
 * into a field of the struct being filled. The write_map and encode_* functions build the same
 * layouts from the server's side.
 */
#include "query/records.hpp"

#include <cstdio>

#include "platform/gbk.hpp"
#include "util/utf8.hpp"

namespace fluxa::query {
namespace {

constexpr const char* kTruncated = "Map record truncated";

void say(const char* line) {
  std::fputs(line, stdout);
  std::fflush(stdout);
}

// The returned reader holds a reference to target, so the table built from it must not outlive the
// struct being filled.
template <class T, class Reader>
MapData::FieldReader field(T& target, Reader reader) {
  return [&target, reader](ByteSpan in) { return reader(in, target); };
}

}  // namespace

// The layout is u8, then GBK text with a u32 little-endian count, then u64 big-endian, then u8;
// parse reads the same order.
Status MsgReader::serialize(ByteWriter& w) const {
  write_u8(w, leading);
  if (auto st = write_text(w, url); !st) return st;
  write_u64(w, number);
  write_u8(w, trailing);
  return {};
}

Result<MsgReader> MsgReader::parse(ByteSpan record) {
  ByteReader r(record);
  MsgReader m;
  auto leading = r.u8();
  auto len = r.le<std::uint32_t>();
  if (!leading || !len) return make_error("request too short");
  auto gbk = r.take(*len);
  auto number = r.be<std::uint64_t>();
  auto trailing = r.u8();
  if (!gbk || !number || !trailing) return make_error("request too short");
  auto utf8 = platform::gbk_to_utf8(std::string_view(reinterpret_cast<const char*>(gbk->data()), gbk->size()));
  if (!utf8) return make_error("URL is not GBK text");
  m.leading = *leading;
  m.url = std::move(*utf8);
  m.number = *number;
  m.trailing = *trailing;
  return m;
}

// The leading byte, number and trailing byte stay at their zero defaults; only the URL is set.
Result<Bytes> query(std::string_view url) {
  MsgReader req;
  req.url = std::string(url);
  ByteWriter w;
  if (auto st = req.serialize(w); !st) return st.error();
  ProtocolMessage msg(kQueryMessageType, w.take());
  return msg.serialize();
}

// A map record is a u32 big-endian count, then count entries of key, ':', one byte and a u32
// big-endian value length, then all values back to back. The first value's offset, 4 + 7 * count,
// assumes one-byte keys.
Result<std::size_t> MapData::deserialize_and_apply(const std::map<std::string, FieldReader>& table, ByteSpan in) {
  if (in.size() < 4) return make_error("Byte slice is less than 4 bytes");
  ByteReader head(in);
  std::uint64_t count = *head.be<std::uint32_t>();
  std::printf("count %llu\n", static_cast<unsigned long long>(count));
  std::fflush(stdout);
  if (in.size() < 7 * count) return make_error("Byte slice is less than 4 bytes");

  // v walks the values while entry walks the key headers. With entries Z (8 bytes) and F (20
  // bytes), the headers occupy bytes 4 to 17, Z's value is at 18 and F's is at 26.
  std::uint64_t v = 4 + 7 * count;
  std::size_t entry = 4;
  for (std::uint64_t e = 0; e < count; ++e) {
    std::size_t colon = entry;
    while (colon < in.size() && in[colon] != ':') ++colon;
    // The key, ':', one unread byte and a four-byte length must all be there.
    if (colon + 6 > in.size()) return make_error(kTruncated);
    ByteSpan key_bytes = in.subspan(entry, colon - entry);
    if (!is_valid_utf8(key_bytes))
      return make_error("UTF-8 转换失败: invalid utf-8 sequence in key");
    std::string key(key_bytes.begin(), key_bytes.end());
    ByteReader len_reader(in.subspan(colon + 2, 4));
    std::uint64_t len = *len_reader.be<std::uint32_t>();
    // The next header starts past ':', the unread byte and the four length bytes.
    entry = colon + 6;
    if (v > in.size() || len > in.size() - v) return make_error(kTruncated);

    auto reader = table.find(key);
    if (key.size() + 6 >= in.size()) {
      say("Error occurred in file: src/task/protocol/zrmsg, line: 140\n");
      v += len;  // skipped by its declared length, so the next key reads its own bytes
      continue;
    }
    if (reader == table.end()) {
      say("Error occurred in file: src/task/protocol/zrmsg, line: 136\n");
      v += len;
      continue;
    }
    // v advances by what the reader consumed, not by the declared length. A nested list reader
    // that uses fewer bytes therefore shifts where the next value is read.
    auto consumed = reader->second(in.subspan(v, len));
    if (!consumed) return consumed.error();
    v += *consumed;
  }
  return static_cast<std::size_t>(v);
}

Result<std::size_t> DownUrl::deserialize(ByteSpan in, DownUrl& d) {
  std::map<std::string, MapData::FieldReader> table{
      {"U", field(d.U, read_bytes)}, {"I", field(d.I, read_text)}, {"R", field(d.R, read_text)},
      {"L", field(d.L, read_text)},  {"N", field(d.N, read_text)}, {"J", field(d.J, read_u64)},
      {"B", field(d.B, read_u64)},   {"K", field(d.K, read_u32)},  {"S", field(d.S, read_u32)},
  };
  return MapData::deserialize_and_apply(table, in);
}

// A u32 big-endian count n is followed by n u32 values that are read only to be skipped, and then
// n DownUrl map records. If a record fails, items keeps the records that parsed before it.
Result<std::size_t> DownUrlList::update_from_bytes(ByteSpan in, DownUrlList& out) {
  std::uint32_t n = 0;
  if (auto r = read_u32(in, n); !r) return r.error();
  std::size_t pos = 4;
  for (std::uint32_t i = 0; i < n; ++i) {
    std::uint32_t ignored = 0;
    if (auto r = read_u32(in.subspan(pos), ignored); !r) return r.error();
    pos += 4;
  }
  // Clearing happens only after the skipped values have been read, so a failure there leaves the
  // earlier list unchanged.
  out.items.clear();
  for (std::uint32_t i = 0; i < n; ++i) {
    DownUrl d;
    auto len = DownUrl::deserialize(in.subspan(pos), d);
    if (!len) return len.error();
    pos += *len;
    out.items.push_back(std::move(d));
  }
  return pos;
}

Result<std::size_t> ItemInfo::deserialize(ByteSpan in, ItemInfo& info) {
  std::map<std::string, MapData::FieldReader> table{
      {"F", field(info.F, read_bytes)},
      {"Z", field(info.Z, read_u64)},
      {"T", field(info.T, read_u64)},
      {"H", field(info.H, read_bytes)},
      {"C", field(info.C, DownUrlList::update_from_bytes)},
  };
  return MapData::deserialize_and_apply(table, in);
}

// The reported length adds the four bytes of the result code to the length of the map.
Result<std::pair<ItemResult, std::size_t>> ItemResult::deserialize(ByteSpan in) {
  ItemResult r;
  auto code = read_u32(in, r.result_code);
  if (!code) return code.error();
  auto len = ItemInfo::deserialize(in.subspan(4), r.info);
  if (!len) return len.error();
  return std::pair{std::move(r), 4 + *len};
}

// Reply bodies carry no type byte, so the ItemResult starts at the first unframed byte.
Result<ItemResult> deserialize_reply(ByteSpan frame) {
  auto body = unframe(frame);
  if (!body) return body.error();
  auto r = ItemResult::deserialize(*body);
  if (!r) return r.error();
  return std::move(r->first);
}

Bytes write_map(const std::vector<MapEntry>& entries) {
  ByteWriter w;
  w.be(static_cast<std::uint32_t>(entries.size()));
  // Each header is the key byte, ':', a zero byte and the big-endian length, which gives the 7
  // bytes per entry that deserialize_and_apply assumes.
  for (const auto& e : entries) w.u8(static_cast<std::uint8_t>(e.key)).u8(':').u8(0).be(static_cast<std::uint32_t>(e.value.size()));
  for (const auto& e : entries) w.bytes(e.value);
  return w.take();
}

// This matches read_bytes and read_text: a little-endian count, then the bytes.
Bytes encode_counted(ByteSpan bytes) {
  ByteWriter w(4 + bytes.size());
  w.le(static_cast<std::uint32_t>(bytes.size())).bytes(bytes);
  return w.take();
}

Bytes encode_u64_le(std::uint64_t v) {
  ByteWriter w(8);
  w.le(v);
  return w.take();
}

// The layout mirrors ItemResult::deserialize: a big-endian result code, then the map.
Bytes encode_item_result(std::uint32_t result_code, const std::vector<MapEntry>& info_entries) {
  ByteWriter w;
  w.be(result_code).bytes(write_map(info_entries));
  return w.take();
}

}  // namespace fluxa::query
