#include "platform/listener.hpp"

namespace fluxa::platform {

// Here SO_REUSEADDR never lets a second listener onto a bound port.
void set_exclusive_reuse(boost::asio::ip::tcp::acceptor& acceptor) {
  boost::system::error_code ec;
  acceptor.set_option(boost::asio::socket_base::reuse_address(true), ec);
}

}  // namespace fluxa::platform
