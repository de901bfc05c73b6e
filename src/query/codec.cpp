/*
 * Builds and checks the source-query frame and encodes or decodes its primitive fields. A request
 * body is checksummed while plain, the checksum goes into the header, and the body is then
 * scrambled with a key derived from that checksum. unframe undoes this in reverse: it reads the
 * checksum from the header, unscrambles the body, and recomputes the checksum to compare. Each
 * reader returns how many bytes it consumed, so callers such as ByteStream can advance a position
 * through a record.
 */
#include "query/codec.hpp"

#include <cstdio>

#include <zlib.h>

#include "platform/gbk.hpp"
#include "query/protocol_constants.hpp"
#include "util/utf8.hpp"

namespace fluxa::query {
namespace {

// zlib's CRC-32 keeps its register complemented between calls, so feeding in pieces equals
// feeding one run.
std::uint32_t crc_update(std::uint32_t crc, const std::uint8_t* p, std::size_t n) {
  // The first argument carries the running CRC from one call to the next; a call with zero bytes
  // returns the starting value.
  return static_cast<std::uint32_t>(::crc32(crc, p, static_cast<uInt>(n)));
}

// Exactly one of bytes_out and text_out is expected to be non-null; text_out selects the UTF-8
// path.
Result<std::size_t> read_counted(ByteSpan in, Bytes* bytes_out, std::string* text_out) {
  if (in.size() < 4) return make_error("Bytes too short to read length");
  ByteReader r(in);
  std::uint32_t count = *r.le<std::uint32_t>();
  if (text_out != nullptr) {
    std::printf("length:%u\n", count);
    std::fflush(stdout);
  }
  // Subtracting 4 first keeps the test from overflowing when the count is near the u32 maximum;
  // the size check above guarantees the subtraction cannot wrap.
  if (in.size() - 4 < count) return make_error("Bytes too short for specified length");
  ByteSpan content = in.subspan(4, count);
  if (text_out != nullptr) {
    if (!is_valid_utf8(content)) return make_error("Invalid UTF-8 sequence");
    text_out->assign(content.begin(), content.end());
  } else {
    bytes_out->assign(content.begin(), content.end());
  }
  // The consumed size covers the four-byte count as well, so a 3-byte value reports 7.
  return std::size_t{4} + count;
}

}  // namespace

// For bodies under 10 bytes nothing is sampled; otherwise one byte per full run of ten is sampled,
// up to 10. A 35-byte body samples 3 bytes and a 500-byte body samples 10.
std::size_t sampled_count(std::size_t n) { return n < 10 ? 0 : std::min<std::size_t>(n / 10, 10); }

std::uint32_t checksum(ByteSpan body) {
  if (body.empty()) return 0;
  // Sample k is taken from run k (offsets 10k to 10k+9), and the index stays inside the body
  // because only full runs are counted.
  std::uint32_t crc = crc_update(0, nullptr, 0);
  for (std::size_t k = 0; k < sampled_count(body.size()); ++k) {
    std::uint8_t b = body[10 * k + kChecksumSampling[k]];
    crc = crc_update(crc, &b, 1);
  }
  // The sampled bytes go in first, then the whole body, so a body's checksum differs from its
  // plain CRC-32.
  return crc_update(crc, body.data(), body.size());
}

void scramble(std::span<std::uint8_t> body, std::uint32_t crc) {
  // Because crc % M + 1 is at most M, the % 256 changes the value only when M exceeds 255. The
  // added i wraps in eight bits.
  auto key = static_cast<std::uint8_t>((crc % kScrambleModulus + 1) % 256);
  for (std::size_t i = 0; i < body.size(); ++i) body[i] ^= static_cast<std::uint8_t>(key + i);
}

void write_u8(ByteWriter& w, std::uint8_t v) { w.u8(v); }
void write_u64(ByteWriter& w, std::uint64_t v) { w.be(v); }

Status write_text(ByteWriter& w, std::string_view utf8) {
  auto gbk = platform::utf8_to_gbk(utf8);
  if (!gbk) return make_error("URL is not representable in GBK");
  w.le(static_cast<std::uint32_t>(gbk->size()));
  w.bytes(as_bytes(*gbk));
  return {};
}

Result<std::size_t> read_u32(ByteSpan in, std::uint32_t& out) {
  ByteReader r(in);
  auto v = r.be<std::uint32_t>();
  if (!v) return make_error("Not enough bytes for u32");
  out = *v;
  return std::size_t{4};
}

Result<std::size_t> read_u64(ByteSpan in, std::uint64_t& out) {
  ByteReader r(in);
  auto v = r.le<std::uint64_t>();
  if (!v) return make_error("Not enough bytes for u64");
  out = *v;
  return std::size_t{8};
}

Result<std::size_t> read_text(ByteSpan in, std::string& out) { return read_counted(in, nullptr, &out); }
Result<std::size_t> read_bytes(ByteSpan in, Bytes& out) { return read_counted(in, &out, nullptr); }

// The body is the type byte followed by the record; frame_body checksums the same bytes again, so
// crc matches the value in the header.
Bytes ProtocolMessage::serialize() {
  Bytes body;
  body.reserve(1 + record.size());
  body.push_back(message_type);
  body.insert(body.end(), record.begin(), record.end());
  crc = checksum(body);
  magic = kFrameMagic;
  length = static_cast<std::uint32_t>(body.size());
  return frame_body(std::move(body));
}

// The header holds an 8-byte little-endian magic, then the big-endian length at offset 8, then the
// big-endian checksum at offset 12, then 28 zero bytes, giving kHeaderSize. The checksum is taken
// before scramble, so it covers the plain body.
Bytes frame_body(Bytes body) {
  std::uint32_t crc = checksum(body);
  ByteWriter w(kHeaderSize + body.size());
  w.le(kFrameMagic).be(static_cast<std::uint32_t>(body.size())).be(crc);
  for (int i = 0; i < 28; ++i) w.u8(0);
  scramble(body, crc);
  w.bytes(body);
  return w.take();
}

// Only the checksum and the body from kHeaderSize to the end are used; the magic and length fields
// are not compared. The extra 4 in the size check means any accepted frame has at least four body
// bytes.
Result<Bytes> unframe(ByteSpan frame) {
  if (frame.size() < kHeaderSize + 4) return make_error("Bytes too short for header");
  ByteReader r(frame.subspan(12, 4));
  std::uint32_t crc = *r.be<std::uint32_t>();
  Bytes body(frame.begin() + kHeaderSize, frame.end());
  scramble(body, crc);
  if (checksum(body) != crc) return make_error("Invalid CRC");
  return body;
}

}  // namespace fluxa::query
