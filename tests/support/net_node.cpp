/*
 * A test node holding one net::UdpSession aimed at registration_port, driven by its own I/O
 * thread. receive() blocks the test thread on a future while a coroutine on io_ waits for one
 * datagram or a timeout. It then decrypts the datagram, strips a prefix, and returns either a raw
 * data packet or a 20-byte header and its record. receive_command() filters that stream by
 * command. join_network() uses both for the register, query and login sequence, storing the user
 * ID and proxy address in me() and control() between steps, because later requests carry them.
 */
#include "support/net_node.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <stdexcept>

#include "net/encrypt.hpp"

namespace fluxa::test {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

NetNode::NetNode(std::uint16_t registration_port) {
  net::P2PServerInfo info;
  info.p2p_use_udp_port = registration_port;
  info_ = std::make_shared<net::SharedServerInfo>(info);
  me_->local_addr = 0x7F000001;
  auto s = net::UdpSession::create(io_.get_executor(), me_, info_, control_);
  if (!s) throw std::runtime_error(s.error().message);
  session_ = *s;
  thread_ = std::thread([this] { io_.run(); });
}

NetNode::~NetNode() {
  // The session is released before the I/O context stops and its thread is joined.
  session_.reset();
  work_.reset();
  io_.stop();
  thread_.join();
}

namespace {

asio::awaitable<std::optional<std::pair<Bytes, asio::ip::udp::endpoint>>> receive_one(
    std::shared_ptr<net::UdpSession> session, std::chrono::milliseconds timeout) {
  auto buf = std::make_shared<Bytes>(4096);
  asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
  // Races one receive against the timer. A result index other than 0 means the timer finished
  // first, and an empty result means the receive failed.
  auto r = co_await (session->recv_from(*buf) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (r.index() != 0) co_return std::nullopt;
  auto& got = std::get<0>(r);
  if (!got) co_return std::nullopt;
  buf->resize(got->first);
  co_return std::pair{*buf, got->second};
}

}  // namespace

std::optional<ReceivedPacket> NetNode::receive(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // All retries share one deadline, so a stream of undecryptable datagrams cannot extend the
    // wait.
    if (left.count() <= 0) return std::nullopt;
    auto got = asio::co_spawn(io_, receive_one(session_, left), asio::use_future).get();
    if (!got) return std::nullopt;
    Bytes& d = got->first;
    if (!net::decrypt_data_v2(d)) continue;
    ReceivedPacket p;
    p.from = got->second;
    // Skips 5 bytes plus the count held in byte 4; what remains is the packet.
    Bytes packet(d.begin() + 5 + d[4], d.end());
    // A first byte of 2 marks a data packet, returned without header decoding.
    if (packet[0] == 2) {
      p.data_packet = std::move(packet);
      return p;
    }
    // Otherwise the first 20 bytes decode as the command header and the rest is the record.
    p.header = *net::decode_fields<net::TCMDHeader>(ByteSpan(packet).first(20));
    p.record.assign(packet.begin() + 20, packet.end());
    return p;
  }
}

std::optional<ReceivedPacket> NetNode::receive_command(net::Command cmd, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto p = receive(left);
    if (!p) return std::nullopt;
    // Packets for other commands are read and discarded, not kept for a later call.
    if (net::record_command(p->record) == cmd) return p;
  }
}

bool join_network(NetNode& n) {
  using namespace fluxa::net;
  std::optional<ReceivedPacket> reg;
  // Registration is sent up to 5 times, waiting 1 s for each reply.
  for (int attempt = 0; attempt < 5 && !reg; ++attempt) {
    if (!n.session().send_user_register().ok()) return false;
    reg = n.receive_command(Command::ServerResponseRegister, std::chrono::seconds(1));
  }
  auto r = reg ? from_bytes_to_struct<ServerResponseRegister>(reg->record) : std::nullopt;
  if (!r) return false;
  // The user ID from the register reply is stored before the next requests are sent.
  n.me().user_id = r->user_id;
  if (!n.session().send_query_up_info_v3().ok()) return false;
  auto up = n.receive_command(Command::ServerResponseDownServerAddrV3);
  auto u = up ? from_bytes_to_struct<ServerResponseDownServerAddrV3>(up->record) : std::nullopt;
  if (!u) return false;
  // The proxy address and port from the reply go into control() before login is sent.
  n.control().udp_proxy_addr = address_to_held_octets(from_octets(u->udp_proxy_addr));
  n.control().udp_proxy_port = u->udp_proxy_port;
  if (!n.session().send_user_login_udp_v2().ok()) return false;
  // Joining succeeds only when the login reply arrives.
  return n.receive_command(Command::ServerResponseLoginV2).has_value();
}

}  // namespace fluxa::test
