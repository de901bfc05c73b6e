#pragma once
// The source-query frame (44-byte header, checksummed and scrambled body) and the primitive
// encodings. Writers and readers are asymmetric, as the protocol is: requests write u64
// big-endian and text in GBK; replies read u64 little-endian and text in UTF-8.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/bytes.hpp"
#include "util/result.hpp"

namespace fluxa::query {

inline constexpr std::uint64_t kFrameMagic = 0x48342316;
inline constexpr std::size_t kHeaderSize = 44;

// The checksum of a body: CRC-32 fed the sampled bytes first, then the whole body.
std::uint32_t checksum(ByteSpan body);
// XORs byte i with (key + i); its own inverse.
void scramble(std::span<std::uint8_t> body, std::uint32_t crc);
// How many sampled bytes the checksum feeds first.
std::size_t sampled_count(std::size_t body_len);

// Writers.
void write_u8(ByteWriter& w, std::uint8_t v);
void write_u64(ByteWriter& w, std::uint64_t v);  // big-endian
Status write_text(ByteWriter& w, std::string_view utf8);  // u32 LE count + GBK bytes

// Readers: each answers the bytes it consumed.
Result<std::size_t> read_u32(ByteSpan in, std::uint32_t& out);  // big-endian
Result<std::size_t> read_u64(ByteSpan in, std::uint64_t& out);  // little-endian
Result<std::size_t> read_text(ByteSpan in, std::string& out);   // u32 LE count + UTF-8
Result<std::size_t> read_bytes(ByteSpan in, Bytes& out);         // u32 LE count + bytes

// A read position over a byte sequence; a failed read leaves the position unchanged.
class ByteStream {
 public:
  explicit ByteStream(ByteSpan data) : data_(data) {}
  template <class T>
  Result<T> deserialize() {
    T value{};
    Result<std::size_t> n = read_value(data_.subspan(pos_), value);
    if (!n) return n.error();
    pos_ += *n;
    return value;
  }
  std::size_t position() const { return pos_; }

 private:
  static Result<std::size_t> read_value(ByteSpan in, std::uint32_t& v) { return read_u32(in, v); }
  static Result<std::size_t> read_value(ByteSpan in, std::uint64_t& v) { return read_u64(in, v); }
  static Result<std::size_t> read_value(ByteSpan in, std::string& v) { return read_text(in, v); }
  static Result<std::size_t> read_value(ByteSpan in, Bytes& v) { return read_bytes(in, v); }

  ByteSpan data_;
  std::size_t pos_ = 0;
};

// One request or reply: the type byte and the record's bytes make the body.
struct ProtocolMessage {
  std::uint8_t message_type = 0;
  Bytes record;
  std::uint64_t magic = 0;
  std::uint32_t length = 0;
  std::uint32_t crc = 0;

  ProtocolMessage(std::uint8_t type, Bytes record_bytes) : message_type(type), record(std::move(record_bytes)) {}

  // Header + scrambled body; fills magic, length and crc.
  Bytes serialize();
};

// Header + scrambled body for a body as it is (replies carry no type byte).
Bytes frame_body(Bytes body);

// Checks and unscrambles a frame; the plain body (type byte first for requests).
Result<Bytes> unframe(ByteSpan frame);

}  // namespace fluxa::query
