#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>

namespace fluxa::servers {

// "127.0.0.1:PORT" (port 0 = any) as an endpoint; only IPv4 literals.
std::optional<boost::asio::ip::tcp::endpoint> parse_listen(const std::string& text);

}  // namespace fluxa::servers
