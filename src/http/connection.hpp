#pragma once
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "http/router.hpp"

namespace fluxa::http {

// Accepts connections for ever; each connection is served by its own coroutine.
boost::asio::awaitable<void> serve(boost::asio::ip::tcp::acceptor acceptor, std::shared_ptr<const Router> router,
                                   std::shared_ptr<FluxaServer> state);

}  // namespace fluxa::http
