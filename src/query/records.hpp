#pragma once
// The records of the source query: the request (MsgReader) and the reply (ItemResult holding
// the ItemInfo map record).
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "query/codec.hpp"

namespace fluxa::query {

inline constexpr std::uint8_t kQueryMessageType = 1;

struct MsgReader {
  std::uint8_t leading = 0;
  std::string url;
  std::uint64_t number = 0;
  std::uint8_t trailing = 0;

  Status serialize(ByteWriter& w) const;
  // The server's side: reads a request body that follows the type byte.
  static Result<MsgReader> parse(ByteSpan record);
};

// The request frame for a URL.
Result<Bytes> query(std::string_view url);

struct DownUrl {
  Bytes U;
  std::string I, R, L, N;
  std::uint64_t J = 0, B = 0;
  std::uint32_t K = 0, S = 0;

  static Result<std::size_t> deserialize(ByteSpan in, DownUrl& out);
};

struct DownUrlList {
  std::vector<DownUrl> items;
  static Result<std::size_t> update_from_bytes(ByteSpan in, DownUrlList& out);
};

struct ItemInfo {
  Bytes F;  // whole-file MD5
  std::uint64_t Z = 0;  // size
  std::uint64_t T = 0;  // time
  Bytes H;  // piece MD5s
  DownUrlList C;

  static Result<std::size_t> deserialize(ByteSpan in, ItemInfo& out);
};

struct ItemResult {
  std::uint32_t result_code = 0;
  ItemInfo info;

  // The record and its length.
  static Result<std::pair<ItemResult, std::size_t>> deserialize(ByteSpan in);
};

// Reads a reply frame into its ItemResult.
Result<ItemResult> deserialize_reply(ByteSpan frame);

// A self-describing table of single-letter keys and typed values.
struct MapData {
  using FieldReader = std::function<Result<std::size_t>(ByteSpan)>;
  static Result<std::size_t> deserialize_and_apply(const std::map<std::string, FieldReader>& table, ByteSpan in);
};

// Writing map records (the server's side). Each entry's value is already encoded.
struct MapEntry {
  char key;
  Bytes value;
};
Bytes write_map(const std::vector<MapEntry>& entries);
Bytes encode_counted(ByteSpan bytes);  // u32 LE count + bytes
Bytes encode_u64_le(std::uint64_t v);
Bytes encode_item_result(std::uint32_t result_code, const std::vector<MapEntry>& info_entries);

}  // namespace fluxa::query
