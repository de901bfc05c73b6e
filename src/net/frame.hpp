#pragma once
// Turning a record into a datagram: header, inner layer, envelope.
#include <array>
#include <cstdint>
#include <span>

#include "util/result.hpp"

namespace fluxa::net {

inline constexpr std::size_t kSendBufferSize = 1500;
inline constexpr std::size_t kMaxRecord = 1460;
inline constexpr std::size_t kMaxDataPacket = 1480;

// A datagram built in place in a 1500-byte buffer; `bytes()` is what goes on the wire.
struct Datagram {
  std::array<std::uint8_t, kSendBufferSize> buffer{};
  std::size_t offset = 0;
  std::size_t end = 0;
  std::span<const std::uint8_t> bytes() const { return {buffer.data() + offset, end - offset}; }
};

// A command packet for the record, sent under `user_id`. Errors: "data too small",
// "send buffer too small".
Status frame_command(std::span<const std::uint8_t> record, std::uint64_t user_id, Datagram& out);
// The envelope around a data packet. Errors: "data too small", "data packet too large".
Status frame_data(std::span<const std::uint8_t> packet, Datagram& out);

}  // namespace fluxa::net
