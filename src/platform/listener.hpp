#pragma once
#include <boost/asio/ip/tcp.hpp>

namespace fluxa::platform {

// Before bind: a port whose earlier connections linger may be taken again, but never one that
// another process listens on.
void set_exclusive_reuse(boost::asio::ip::tcp::acceptor& acceptor);

}  // namespace fluxa::platform
