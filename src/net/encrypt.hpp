#pragma once
// The two scrambling layers of every datagram and their checksum. Everything works in place.
#include <cstdint>
#include <span>

namespace fluxa::net {

// zlib's CRC-32 table started at 0xFFFFFFFE, with no final inversion.
std::uint32_t crc32c(std::span<const std::uint8_t> data);
// Byte k XOR table[(key + k) mod 1024]; its own inverse.
void decrypt_data(std::span<std::uint8_t> data, std::uint32_t key, const std::uint8_t* table);
// The inner layer over the whole range; returns its check value.
std::uint32_t encrypt_data(std::span<std::uint8_t> data);
// Adds the envelope in front of the packet at byte 20 of `buffer` (buffer = headroom +
// packet); returns where the datagram starts, or 0 when the buffer is shorter than 20.
std::size_t encrypt_data_v2(std::span<std::uint8_t> buffer);
// Removes the envelope and, for a command packet, the inner layer, checking it. On success
// byte 4 is the random count n and the packet starts at 5 + n.
bool decrypt_data_v2(std::span<std::uint8_t> datagram);

inline constexpr std::size_t kHeadroom = 20;

}  // namespace fluxa::net
