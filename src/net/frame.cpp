/*
 * Builds an outgoing datagram in a zeroed buffer that begins with kHeadroom spare bytes. A command
 * record is placed after a TCMDHeader, scrambled by the inner layer from header byte 6 onward, and
 * has its check value stored in header bytes 2 to 5. Both kinds then get the outer envelope from
 * encrypt_data_v2, whose returned start is kept as offset next to end.
 */
#include "net/frame.hpp"

#include <cstring>

#include "net/encrypt.hpp"
#include "net/records.hpp"

namespace fluxa::net {

Status frame_command(std::span<const std::uint8_t> record, std::uint64_t user_id, Datagram& out) {
  // Records of zero or one byte are refused, as are those over kMaxRecord.
  if (record.size() <= 1) return make_error("data too small");
  if (record.size() > kMaxRecord) return make_error("send buffer too small");
  out.buffer.fill(0);
  TCMDHeader h;
  h.user_id = user_id;
  Bytes header = encode(h);
  std::memcpy(out.buffer.data() + kHeadroom, header.data(), header.size());
  std::memcpy(out.buffer.data() + kHeadroom + TCMDHeader::kSize, record.data(), record.size());
  std::size_t end = kHeadroom + TCMDHeader::kSize + record.size();
  // The inner layer starts after header bytes 0 to 5, so the check value written into bytes 2 to 5
  // stays readable when decrypt_data_v2 unscrambles from there.
  std::uint32_t crc = encrypt_data(std::span(out.buffer.data() + kHeadroom + 6, end - kHeadroom - 6));
  for (int b = 0; b < 4; ++b) out.buffer[kHeadroom + 2 + b] = static_cast<std::uint8_t>(crc >> (8 * b));
  out.offset = encrypt_data_v2(std::span(out.buffer.data(), end));
  out.end = end;
  return {};
}

Status frame_data(std::span<const std::uint8_t> packet, Datagram& out) {
  if (packet.size() <= 1) return make_error("data too small");
  if (packet.size() > kMaxDataPacket) return make_error("data packet too large");
  out.buffer.fill(0);
  std::memcpy(out.buffer.data() + kHeadroom, packet.data(), packet.size());
  std::size_t end = kHeadroom + packet.size();
  // Data packets get only the envelope, with no inner layer and no stored check value.
  out.offset = encrypt_data_v2(std::span(out.buffer.data(), end));
  out.end = end;
  return {};
}

}  // namespace fluxa::net
