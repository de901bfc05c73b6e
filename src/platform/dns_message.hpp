#pragma once
// DNS messages for address lookups: the query we send and the checks on the reply we accept.
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "util/result.hpp"

namespace fluxa::platform::dns {

inline constexpr std::uint16_t kTypeA = 1;
inline constexpr std::uint16_t kTypeCname = 5;
inline constexpr std::uint16_t kTypeAaaa = 28;

inline constexpr int kRcodeNoError = 0;
inline constexpr int kRcodeServerFailure = 2;
inline constexpr int kRcodeNameError = 3;
inline constexpr int kRcodeRefused = 5;

// A recursive query for one name and type; fails on a name DNS cannot carry.
Result<std::vector<std::uint8_t>> encode_query(std::uint16_t id, std::string_view name, std::uint16_t type);

struct Reply {
  bool truncated = false;
  int rcode = kRcodeNoError;
  // Addresses of the asked type owned by the asked name or a name it is an alias of.
  std::vector<boost::asio::ip::address> addresses;
};

// Fails when the bytes are not the answer to exactly that query (id, question) or are malformed.
Result<Reply> parse_reply(std::span<const std::uint8_t> bytes, std::uint16_t id, std::string_view name,
                          std::uint16_t type);

}  // namespace fluxa::platform::dns
