/*
 * Builds and parses records made of a fixed-size head followed by fixed-size entries. Builders
 * overwrite the head's count with the number of entries given, size the writer exactly, and write
 * the head and then each entry. Parsers split off the head, take the entry count from the head or
 * from the remaining length, and decode one slice per entry. Some record kinds must end exactly
 * after the last entry, while others may carry trailing bytes.
 */
#include "net/records.hpp"

#include <cstdio>

namespace fluxa::net {
namespace {

template <class Entry>
void append_all(ByteWriter& w, const std::vector<Entry>& entries) {
  // One `FieldWriter` over `w` appends every entry in turn, each through its own `visit`.
  FieldWriter fw(w);
  for (const auto& e : entries) const_cast<Entry&>(e).visit(fw);
}

// The fixed part and `count` entries right behind it; nothing when bytes are missing.
template <class Head, class Entry, class CountOf>
std::optional<std::pair<Head, std::vector<Entry>>> parse_counted(ByteSpan record, CountOf count_of_head, bool exact) {
  // For example, with a head count of 3 and 20-byte entries, at least 60 bytes must follow the
  // head. When `exact` is set, exactly 60 must.
  if (record.size() < Head::kSize) return std::nullopt;
  auto head = decode_fields<Head>(record.first(Head::kSize));
  if (!head) return std::nullopt;
  std::size_t n = count_of_head(*head);
  ByteSpan rest = record.subspan(Head::kSize);
  if (rest.size() < n * Entry::kSize || (exact && rest.size() != n * Entry::kSize)) return std::nullopt;
  std::vector<Entry> entries;
  entries.reserve(n);
  // Entry `i` is decoded from its own slice at `i * Entry::kSize`. Any bytes after the counted
  // entries are ignored.
  for (std::size_t i = 0; i < n; ++i) entries.push_back(*decode_fields<Entry>(rest.subspan(i * Entry::kSize, Entry::kSize)));
  return std::pair{*head, std::move(entries)};
}

}  // namespace

std::array<std::uint8_t, 32> process_name_field() {
  // The name fills the first bytes of the field, and the rest stays zero.
  std::array<std::uint8_t, 32> f{};
  constexpr std::string_view name = "quorvelaPlayer";
  std::copy(name.begin(), name.end(), f.begin());
  return f;
}

void report_length_mismatch(std::string_view record, std::size_t got, std::size_t want) {
  // `%.*s` bounds the name by its length, since a string_view need not end in a zero. The flush
  // makes the message appear at once.
  std::printf("from_bytes_to_struct failed: data length %zu differs from the size %zu of %.*s\n", got, want,
              static_cast<int>(record.size()), record.data());
  std::fflush(stdout);
}

Bytes build_update_file(const UpdateFileToSpV3Head& head, const std::vector<ShareEntry>& entries) {
  UpdateFileToSpV3Head h = head;
  // The count comes from the entries passed in, not from `head`.
  h.count = static_cast<std::uint16_t>(entries.size());
  ByteWriter w(UpdateFileToSpV3Head::kSize + entries.size() * ShareEntry::kSize);
  w.bytes(encode(h));
  append_all(w, entries);
  return w.take();
}

Bytes build_transfer_callme(const TransferCallMeHead& head, const std::vector<TCallUser>& users) {
  ByteWriter w(TransferCallMeHead::kSize + users.size() * TCallUser::kSize);
  w.bytes(encode(head));
  append_all(w, users);
  return w.take();
}

Bytes build_get_file_data(const GetFileDataHead& head, const std::vector<std::uint32_t>& blocks) {
  GetFileDataHead h = head;
  h.count = static_cast<std::uint8_t>(blocks.size());
  // The count is a single byte, and each block number follows as four little-endian bytes.
  ByteWriter w(GetFileDataHead::kSize + 4 * blocks.size());
  w.bytes(encode(h));
  for (auto b : blocks) w.le(b);
  return w.take();
}

Bytes build_sea_file_reply(const SeaFileP2PV4Head& head, const std::vector<PeerRecord>& peers) {
  SeaFileP2PV4Head h = head;
  h.count = static_cast<std::uint16_t>(peers.size());
  ByteWriter w(SeaFileP2PV4Head::kSize + peers.size() * PeerRecord::kSize);
  w.bytes(encode(h));
  append_all(w, peers);
  return w.take();
}

std::optional<SeaFileReply> parse_sea_file_reply(ByteSpan record) {
  auto p = parse_counted<SeaFileP2PV4Head, PeerRecord>(
      record, [](const SeaFileP2PV4Head& h) -> std::size_t { return h.count; }, false);
  if (!p) return std::nullopt;
  return SeaFileReply{p->first, std::move(p->second)};
}

std::optional<UpdateFileRequest> parse_update_file(ByteSpan record) {
  auto p = parse_counted<UpdateFileToSpV3Head, ShareEntry>(
      record, [](const UpdateFileToSpV3Head& h) -> std::size_t { return h.count; }, true);
  if (!p) return std::nullopt;
  return UpdateFileRequest{p->first, std::move(p->second)};
}

std::optional<TransferCallMeRequest> parse_transfer_callme(ByteSpan record) {
  if (record.size() < TransferCallMeHead::kSize || (record.size() - TransferCallMeHead::kSize) % TCallUser::kSize != 0)
    return std::nullopt;
  // There is no count field: the length tells.
  std::size_t users = (record.size() - TransferCallMeHead::kSize) / TCallUser::kSize;
  auto p = parse_counted<TransferCallMeHead, TCallUser>(
      record, [users](const TransferCallMeHead&) { return users; }, true);
  if (!p) return std::nullopt;
  return TransferCallMeRequest{p->first, std::move(p->second)};
}

std::optional<GetFileDataRequest> parse_get_file_data(ByteSpan record) {
  if (record.size() < GetFileDataHead::kSize) return std::nullopt;
  auto head = decode_fields<GetFileDataHead>(record.first(GetFileDataHead::kSize));
  // The length must match exactly. For example, a count of 3 needs the head size plus 12 bytes.
  if (!head || record.size() != GetFileDataHead::kSize + 4u * head->count) return std::nullopt;
  GetFileDataRequest req{*head, {}};
  ByteReader r(record.subspan(GetFileDataHead::kSize));
  for (unsigned i = 0; i < head->count; ++i) req.blocks.push_back(*r.le<std::uint32_t>());
  return req;
}

std::optional<Command> record_command(ByteSpan record) {
  ByteReader r(record);
  // The first two bytes, read little-endian, are the command code. A record shorter than two bytes
  // gives no command.
  auto code = r.le<std::uint16_t>();
  if (!code) return std::nullopt;
  return command_from_u16(*code);
}

}  // namespace fluxa::net
