#include "platform/udp.hpp"

namespace fluxa::platform {

// Unconnected UDP sockets on POSIX systems do not report ICMP port-unreachable on receive.
Status disable_port_unreachable_reports(boost::asio::ip::udp::socket&) { return {}; }

}  // namespace fluxa::platform
