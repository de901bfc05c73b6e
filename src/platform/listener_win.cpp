#include "platform/listener.hpp"

#include <winsock2.h>

namespace fluxa::platform {

// On Windows SO_REUSEADDR would let another process take the port; the exclusive option is
// what keeps it ours.
void set_exclusive_reuse(boost::asio::ip::tcp::acceptor& acceptor) {
  BOOL on = TRUE;
  ::setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
}

}  // namespace fluxa::platform
