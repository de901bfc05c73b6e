#pragma once
// Name resolution against chosen resolvers instead of the system's.
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "util/result.hpp"

namespace fluxa::platform {

// Resolvers as "ip" or "ip:port" ("[v6]:port" for IPv6 with a port). Blocks: call it from
// the blocking pool. IPv4 and IPv6 addresses of the host, or the resolver's error text.
Result<std::vector<boost::asio::ip::address>> resolve(const std::string& host, const std::vector<std::string>& resolvers);

// An IP literal as it is, else resolve() against configured_resolvers(). Blocks.
Result<std::vector<boost::asio::ip::address>> resolve_name(const std::string& host);

// The resolvers for server names: FLUXA_DNS_SERVERS (comma-separated) when set, else the
// built-in public ones.
std::vector<std::string> configured_resolvers();

}  // namespace fluxa::platform
