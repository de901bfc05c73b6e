#pragma once
#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "http/router.hpp"

namespace fluxa::http {

inline constexpr std::uint16_t kFirstPort = 5800;
inline constexpr std::uint16_t kLastPort = 5999;

// Binds 127.0.0.1:port; the bound (not yet listening) socket is kept so that nobody can take
// the port between the choice and the start of the service.
std::optional<boost::asio::ip::tcp::acceptor> try_bind_port(boost::asio::io_context& io, std::uint16_t port);

// The route table of the engine, in its fixed order.
std::shared_ptr<Router> build_routes();

// The whole life of the engine; returns the process exit status.
int run_engine();

}  // namespace fluxa::http
