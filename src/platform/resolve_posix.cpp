/*
 * Implements resolve() with c-ares. Each call builds its own channel pointed at the given servers,
 * issues one getaddrinfo for both address families and drives it with a select loop until the
 * callback marks the lookup done. The callback writes into a Lookup on the caller's stack, and the
 * channel is destroyed before that Lookup goes out of scope.
 */
#include "platform/resolve.hpp"

#include <ares.h>
#include <mutex>
#include <sys/select.h>

#include <fmt/format.h>

namespace fluxa::platform {
namespace {

namespace ip = boost::asio::ip;

// status stays ARES_ENOTFOUND until on_result overwrites it.
struct Lookup {
  int status = ARES_ENOTFOUND;
  bool done = false;
  std::vector<ip::address> addresses;
};

// Copies IPv4 and IPv6 nodes in the order c-ares lists them and skips other families. IPv4 goes
// from network to host byte order for address_v4, and IPv6 bytes are copied as they are. The
// result is freed whether or not the lookup succeeded.
void on_result(void* arg, int status, int /*timeouts*/, struct ares_addrinfo* result) {
  auto* l = static_cast<Lookup*>(arg);
  l->status = status;
  l->done = true;
  if (status == ARES_SUCCESS && result != nullptr) {
    for (auto* n = result->nodes; n != nullptr; n = n->ai_next) {
      if (n->ai_family == AF_INET) {
        auto* sa = reinterpret_cast<const sockaddr_in*>(n->ai_addr);
        l->addresses.emplace_back(ip::address_v4(ntohl(sa->sin_addr.s_addr)));
      } else if (n->ai_family == AF_INET6) {
        auto* sa = reinterpret_cast<const sockaddr_in6*>(n->ai_addr);
        ip::address_v6::bytes_type b;
        std::copy(std::begin(sa->sin6_addr.s6_addr), std::end(sa->sin6_addr.s6_addr), b.begin());
        l->addresses.emplace_back(ip::address_v6(b));
      }
    }
  }
  if (result != nullptr) ares_freeaddrinfo(result);
}

// c-ares wants "a.b.c.d:port,[v6]:port".
std::string servers_csv(const std::vector<std::string>& resolvers) {
  std::string csv;
  for (const auto& r : resolvers) {
    if (!csv.empty()) csv += ',';
    csv += r;
  }
  return csv;
}

}  // namespace

Result<std::vector<ip::address>> resolve(const std::string& host, const std::vector<std::string>& resolvers) {
  static std::once_flag init_once;
  // call_once makes the library initialisation happen once per process, even with concurrent
  // callers.
  std::call_once(init_once, [] { ares_library_init(ARES_LIB_INIT_ALL); });

  ares_channel channel = nullptr;
  ares_options opts{};
  int optmask = ARES_OPT_FLAGS;
  opts.flags = 0;
  if (int rc = ares_init_options(&channel, &opts, optmask); rc != ARES_SUCCESS) return make_error(ares_strerror(rc));
  if (int rc = ares_set_servers_ports_csv(channel, servers_csv(resolvers).c_str()); rc != ARES_SUCCESS) {
    ares_destroy(channel);
    return make_error(fmt::format("bad resolver list: {}", ares_strerror(rc)));
  }

  Lookup lookup;
  ares_addrinfo_hints hints{};
  hints.ai_family = AF_UNSPEC;
  ares_getaddrinfo(channel, host.c_str(), nullptr, &hints, on_result, &lookup);
  // When ares_fds reports no sockets, nothing is pending, so the loop stops. select waits at most
  // until the channel's next timeout.
  while (!lookup.done) {
    fd_set readers, writers;
    FD_ZERO(&readers);
    FD_ZERO(&writers);
    int nfds = ares_fds(channel, &readers, &writers);
    if (nfds == 0) break;
    timeval tv{};
    timeval* tvp = ares_timeout(channel, nullptr, &tv);
    ::select(nfds, &readers, &writers, nullptr, tvp);
    ares_process(channel, &readers, &writers);
  }
  ares_destroy(channel);
  if (lookup.status != ARES_SUCCESS) return make_error(ares_strerror(lookup.status));
  return lookup.addresses;
}

}  // namespace fluxa::platform
