#pragma once
// query_info: what file a URL names, from the on-disk cache or the source-query server.
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "query/query_response.hpp"
#include "util/result.hpp"

namespace fluxa::query {

// One address of the host, picked at random; an IP literal is taken as it is.
boost::asio::awaitable<Result<boost::asio::ip::address>> pick_server_address(std::string host);
// "http://ADDRESS:PORT/path" (IPv6 in brackets).
std::string make_url(const boost::asio::ip::address& a, std::uint16_t port, std::string_view path);

// "http://ADDRESS:PORT/path" for one address of the host, picked at random (an IP literal is
// used as it is; IPv6 goes in brackets).
boost::asio::awaitable<Result<std::string>> resolve_and_create_url(std::string host, std::uint16_t port,
                                                                   std::string path);

boost::asio::awaitable<Result<QueryResponse>> query_info(std::string url);

}  // namespace fluxa::query
