// A small stub resolver on Asio, the same on every system: A and AAAA over UDP, again over TCP
// when the answer is truncated, each server in turn for a few rounds.
#include <array>
#include <chrono>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "platform/dns_message.hpp"
#include "platform/resolve.hpp"
#include "util/random.hpp"

namespace fluxa::platform {
namespace {

namespace asio = boost::asio;
namespace ip = asio::ip;
using namespace std::chrono_literals;

// Passes over the whole server list in look_up. With 4 servers that time out on UDP, one record
// type can take up to 3 × 4 × 2s = 24s.
constexpr int kRounds = 3;
constexpr auto kUdpTimeout = 2s;
constexpr auto kTcpTimeout = 4s;
constexpr std::uint16_t kDnsPort = 53;
// Size of the UDP receive buffer handed to each async_receive.
constexpr std::size_t kMaxUdpReply = 1232;

// Why one server gave no usable answer, worst last: the error reported is the most telling one.
enum class Failure { None, Unreachable, Timeout, Malformed, ServerFailure, Refused };

// Turns the worst failure into the resolver's error text. None falls through to the not-found
// text.
const char* failure_text(Failure f) {
  switch (f) {
    case Failure::Unreachable: return "Could not contact DNS servers";
    case Failure::Timeout: return "Timeout while contacting DNS servers";
    case Failure::Malformed: return "Misformatted DNS reply";
    case Failure::ServerFailure: return "DNS server returned general failure";
    case Failure::Refused: return "DNS server refused query";
    case Failure::None: break;
  }
  return "Domain name not found";
}

// The outcome of one query, and later of a whole lookup. found_name is what ends the rounds, even
// when addresses is empty.
struct Answer {
  bool found_name = false;  // the server answered for the name (records or not)
  std::vector<ip::address> addresses;
  Failure failure = Failure::None;
};

Answer failed(Failure f) {
  Answer a;
  a.failure = f;
  return a;
}

// Closes `socket` when the deadline passes, which ends its pending operation.
template <class Socket>
class Deadline {
 public:
  // The timer starts at construction. The handler holds the socket by reference, so each Deadline
  // is declared after its socket and destroyed first. The destructor's cancel makes the handler
  // see an error and leave the socket alone.
  Deadline(Socket& socket, std::chrono::steady_clock::duration after) : timer_(socket.get_executor(), after) {
    timer_.async_wait([&socket](boost::system::error_code ec) {
      if (!ec) {
        boost::system::error_code ignored;
        socket.close(ignored);
      }
    });
  }
  ~Deadline() { timer_.cancel(); }
  // After a failed operation, this tells whether the deadline closed the socket (Timeout) or
  // something else failed (Unreachable). A failure exactly at the expiry counts as a timeout.
  bool passed() const { return timer_.expiry() <= std::chrono::steady_clock::now(); }

 private:
  asio::steady_timer timer_;
};

// NOERROR gives the name with its records, possibly none. NXDOMAIN also counts as answered, with
// no records, so it stops the rounds. REFUSED and every other rcode become failures, and a reply
// that fails to parse becomes Malformed.
Answer from_reply(const Result<dns::Reply>& reply) {
  if (!reply.ok()) return failed(Failure::Malformed);
  Answer a;
  switch (reply->rcode) {
    case dns::kRcodeNoError: a.found_name = true; a.addresses = reply->addresses; break;
    case dns::kRcodeNameError: a.found_name = true; break;
    case dns::kRcodeRefused: a.failure = Failure::Refused; break;
    default: a.failure = Failure::ServerFailure; break;
  }
  return a;
}

// DNS over TCP prefixes each message with a two-byte big-endian length. For example, a 29-byte
// query goes out as 0x00 0x1D followed by the query, and the reply is read back the same way.
asio::awaitable<Answer> ask_tcp(ip::udp::endpoint server, const std::vector<std::uint8_t>& query, std::uint16_t id,
                                const std::string& host, std::uint16_t type) {
  ip::tcp::socket socket(co_await asio::this_coro::executor);
  Deadline deadline(socket, kTcpTimeout);
  boost::system::error_code ec;
  const ip::tcp::endpoint endpoint(server.address(), server.port());
  co_await socket.async_connect(endpoint, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return failed(deadline.passed() ? Failure::Timeout : Failure::Unreachable);

  std::vector<std::uint8_t> framed(2 + query.size());
  framed[0] = static_cast<std::uint8_t>(query.size() >> 8);
  framed[1] = static_cast<std::uint8_t>(query.size());
  std::copy(query.begin(), query.end(), framed.begin() + 2);
  co_await asio::async_write(socket, asio::buffer(framed), asio::redirect_error(asio::use_awaitable, ec));
  std::array<std::uint8_t, 2> length{};
  // Each step runs only if every earlier step succeeded, so one error check after the reads covers
  // connect, write and both reads.
  if (!ec) co_await asio::async_read(socket, asio::buffer(length), asio::redirect_error(asio::use_awaitable, ec));
  // If the length read failed, length is still zero, so the buffer is empty and the read is
  // skipped.
  std::vector<std::uint8_t> reply(static_cast<std::size_t>(length[0] << 8 | length[1]));
  if (!ec) co_await asio::async_read(socket, asio::buffer(reply), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return failed(deadline.passed() ? Failure::Timeout : Failure::Unreachable);
  co_return from_reply(dns::parse_reply(reply, id, host, type));
}

asio::awaitable<Answer> ask(ip::udp::endpoint server, const std::string& host, std::uint16_t type) {
  // A fresh random id for each query lets parse_reply reject replies meant for other queries.
  const auto id = static_cast<std::uint16_t>(random_u32());
  auto query = dns::encode_query(id, host, type);
  if (!query.ok()) co_return failed(Failure::Malformed);

  // A connected socket only takes datagrams from the server it asked.
  ip::udp::socket socket(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  // A synchronous connect failure comes before the deadline exists and is always reported as
  // Unreachable.
  socket.connect(server, ec);
  if (ec) co_return failed(Failure::Unreachable);
  Deadline deadline(socket, kUdpTimeout);
  co_await socket.async_send(asio::buffer(*query), asio::redirect_error(asio::use_awaitable, ec));
  std::vector<std::uint8_t> buf(kMaxUdpReply);
  // The error check at the top handles a failed send and also every failed receive that loops back
  // here. A receive fails once the deadline closes the socket, which is how waiting for a proper
  // reply ends.
  for (;;) {
    if (ec) co_return failed(deadline.passed() ? Failure::Timeout : Failure::Unreachable);
    std::size_t n = co_await socket.async_receive(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) continue;
    auto reply = dns::parse_reply(std::span(buf).first(n), id, host, type);
    // This is reached with ec clear, so the loop simply receives again.
    if (!reply.ok()) continue;  // not the answer to this query: keep waiting for it
    // A truncated reply sends the same query bytes and id over TCP to the same server.
    if (reply->truncated) co_return co_await ask_tcp(server, *query, id, host, type);
    co_return from_reply(reply);
  }
}

// Rounds over the servers until one answers for the name.
asio::awaitable<void> look_up(std::vector<ip::udp::endpoint> servers, std::string host, std::uint16_t type,
                              Answer& out) {
  // Failure is ordered worst last, so max keeps the more telling cause. For example, Timeout from
  // one server and Refused from another leave Refused.
  Failure worst = Failure::None;
  for (int round = 0; round < kRounds; ++round) {
    for (const auto& server : servers) {
      Answer a = co_await ask(server, host, type);
      if (a.found_name) {
        out = std::move(a);
        co_return;
      }
      worst = std::max(worst, a.failure);
    }
  }
  // Only the failure is set here: out keeps no addresses and found_name stays false.
  out.failure = worst;
}

// "ip", "ip:port", "[v6]:port" or a bare IPv6 address.
std::optional<ip::udp::endpoint> parse_server(const std::string& text) {
  boost::system::error_code ec;
  if (auto whole = ip::make_address(text, ec); !ec) return ip::udp::endpoint(whole, kDnsPort);
  std::string host, port;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find("]:");
    if (close == std::string::npos) return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  auto address = ip::make_address(host, ec);
  // At most five digits, so stoul cannot overflow or throw, and the range check below then limits
  // the port to 1–65535.
  if (ec || port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  unsigned long p = std::stoul(port);
  if (p == 0 || p > 65535) return std::nullopt;
  return ip::udp::endpoint(address, static_cast<std::uint16_t>(p));
}

}  // namespace

// Every resolver entry must parse, or the whole call fails. The host is checked once by encoding a
// throwaway query, so an unencodable name fails before any traffic.
Result<std::vector<ip::address>> resolve(const std::string& host, const std::vector<std::string>& resolvers) {
  std::vector<ip::udp::endpoint> servers;
  for (const auto& r : resolvers) {
    auto server = parse_server(r);
    if (!server) return make_error("bad resolver list: " + r);
    servers.push_back(*server);
  }
  if (servers.empty()) return make_error("bad resolver list: empty");
  if (!dns::encode_query(0, host, dns::kTypeA).ok()) return make_error("Misformatted domain name");

  // The A and AAAA lookups run at the same time on a private io_context. run() returns when both
  // coroutines finish, so v4 and v6 on this stack outlive them.
  asio::io_context io;
  Answer v4, v6;
  asio::co_spawn(io, look_up(servers, host, dns::kTypeA, v4), asio::detached);
  asio::co_spawn(io, look_up(servers, host, dns::kTypeAaaa, v6), asio::detached);
  io.run();

  // IPv4 addresses come first, then IPv6.
  std::vector<ip::address> addresses = v4.addresses;
  addresses.insert(addresses.end(), v6.addresses.begin(), v6.addresses.end());
  if (!addresses.empty()) return addresses;
  // If either type got an answer for the name, even without records, the result is not-found
  // rather than the other type's failure.
  if (v4.found_name || v6.found_name) return make_error("Domain name not found");
  return make_error(failure_text(std::max(v4.failure, v6.failure)));
}

}  // namespace fluxa::platform
