#pragma once
#include <boost/asio/ip/udp.hpp>

#include "util/result.hpp"

namespace fluxa::platform {

// A receive must never fail because an earlier datagram reached a closed port.
Status disable_port_unreachable_reports(boost::asio::ip::udp::socket& socket);

}  // namespace fluxa::platform
