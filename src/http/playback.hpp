#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "http/router.hpp"

namespace fluxa::http {

struct ByteRange {
  std::uint64_t start;
  std::uint64_t end;  // inclusive
  bool operator==(const ByteRange&) const = default;
};

// "bytes=FIRST-[LAST]" against a file of `file_size` bytes, cut to `buf_size` bytes (0 is
// read as 1); nothing when the range is not usable.
std::optional<ByteRange> parse_range(std::string_view value, std::uint64_t file_size, std::uint64_t buf_size);

// GET /p2p/:base64_url
boost::asio::awaitable<Response> _p2p_play(std::shared_ptr<FluxaServer> server, RouteContext ctx);

}  // namespace fluxa::http
