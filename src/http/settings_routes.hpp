#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

#include "http/router.hpp"

namespace fluxa::http {

// An unsigned 64-bit decimal: an optional "+" then digits and nothing else.
std::optional<std::uint64_t> parse_u64_decimal(std::string_view text);

// Handlers that need no task. A number that does not parse answers 400 "ERR Invalid Number".
boost::asio::awaitable<Response> _api_test(std::shared_ptr<FluxaServer> server, RouteContext ctx);
boost::asio::awaitable<Response> _setpath(std::shared_ptr<FluxaServer> server, RouteContext ctx);
boost::asio::awaitable<Response> _getpath(std::shared_ptr<FluxaServer> server, RouteContext ctx);
boost::asio::awaitable<Response> _set_p2p_play_timeout(std::shared_ptr<FluxaServer> server, RouteContext ctx);
boost::asio::awaitable<Response> _set_p2p_buf_size(std::shared_ptr<FluxaServer> server, RouteContext ctx);

}  // namespace fluxa::http
