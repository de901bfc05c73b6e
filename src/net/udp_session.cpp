/*
 * Runs the node's one UDP socket. create opens and binds it, stores the chosen port in the shared
 * user info, and starts two detached coroutines: one drains the send queue and one zeroes the rate
 * counters every second. Command records go through send_cmd into the queue, and sender_loop
 * frames each one with the user id it reads at send time. Data packets skip the queue: they are
 * framed and sent at once and counted as upload. The relay and registration endpoints are read
 * from the shared server state on each call, so a change applies from the next record on.
 */
#include "net/udp_session.hpp"

#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "net/encrypt.hpp"
#include "net/frame.hpp"
#include "platform/udp.hpp"
#include "util/log.hpp"
#include "util/periodic.hpp"
#include "util/random.hpp"

namespace fluxa::net {
namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;

// The function-local static is created once, on first call, and each caller gets a copy of that
// handle.
auto logger() {
  static auto l = log::get("fluxa::task::p2p::udp_session");
  return l;
}

udp::endpoint endpoint_of_held(std::uint32_t held, std::uint16_t port) {
  return udp::endpoint(held_octets_to_address(held), port);
}

// The single consumer of the send queue: records leave in the order they were queued, each
// with the user id known at the moment it is sent.
asio::awaitable<void> sender_loop(std::shared_ptr<AsyncQueue<UdpSession::Outgoing>> queue,
                                  std::shared_ptr<SharedSocket> socket, std::shared_ptr<LocalUserInfo> me) {
  for (;;) {
    // Send errors are discarded, so one failing record does not stop the ones behind it. Because
    // user_id is loaded per record, a new id applies from the next record taken off the queue.
    auto item = co_await queue->pop();
    if (!item) co_return;
    (void)send_packet(*socket, me->user_id.load(), item->record, item->destination);
  }
}

// Holds only a weak_ptr, so the loop never keeps the SpeedLimit alive. Once the last owner lets it
// go, the lock after the next tick fails and the coroutine returns.
asio::awaitable<void> speed_limit_reset_loop(std::weak_ptr<SpeedLimit> weak) {
  PeriodicTicks ticks(std::chrono::seconds(1));
  for (;;) {
    co_await ticks.next_tick();
    auto limit = weak.lock();
    if (!limit) co_return;
    limit->current_upload_rate.store(0, std::memory_order_relaxed);
    limit->current_download_rate.store(0, std::memory_order_relaxed);
  }
}

}  // namespace

// The shared_ptr converts to the weak_ptr parameter here, so the spawned loop shares no ownership.
void start_speed_limit_reset(const asio::any_io_executor& ex, const std::shared_ptr<SpeedLimit>& limit) {
  asio::co_spawn(ex, speed_limit_reset_loop(limit), asio::detached);
}

// The error_code overload does not throw; a failure comes back as a Status carrying the system
// message. The lock keeps this send from overlapping any other send on the same socket.
Status SharedSocket::send_to(std::span<const std::uint8_t> bytes, const udp::endpoint& to) {
  boost::system::error_code ec;
  std::lock_guard lock(send_mutex);
  socket.send_to(asio::buffer(bytes.data(), bytes.size()), to, 0, ec);
  if (ec) return make_error(ec.message());
  return {};
}

// The lock is held for the whole batch, so no other send through this SharedSocket falls between
// its datagrams.
Status SharedSocket::send_all(std::span<const std::span<const std::uint8_t>> datagrams, const udp::endpoint& to) {
  std::lock_guard lock(send_mutex);
  return platform::send_datagrams(socket, datagrams, to);
}

// A framing failure returns its status and nothing is sent.
Status send_packet(SharedSocket& socket, std::uint64_t user_id, std::span<const std::uint8_t> record,
                   const udp::endpoint& destination) {
  Datagram d;
  if (auto st = frame_command(record, user_id, d); !st) return st;
  return socket.send_to(d.bytes(), destination);
}

// Only create binds the socket, sets local_address_ and starts the sender. A session built
// directly with this constructor has a default local address, and no coroutine drains its queue.
// The queue runs on the socket's executor.
UdpSession::UdpSession(udp::socket socket, std::shared_ptr<LocalUserInfo> local_user_info,
                       std::shared_ptr<SharedServerInfo> server_info, std::shared_ptr<ServerControl> server_control)
    : socket_(std::make_shared<SharedSocket>(std::move(socket))),
      local_user_info_(std::move(local_user_info)),
      server_info_(std::move(server_info)),
      server_control_(std::move(server_control)),
      send_queue_(std::make_shared<AsyncQueue<Outgoing>>(socket_->socket.get_executor())),
      speed_limit_(std::make_shared<SpeedLimit>()) {}

// sender_loop holds its own shared_ptrs to the queue, socket and user info, so those outlive the
// session. Closing the queue here is the only place the session ends that queue.
UdpSession::~UdpSession() { send_queue_->close(); }

Result<std::shared_ptr<UdpSession>> UdpSession::create(const asio::any_io_executor& ex,
                                                       std::shared_ptr<LocalUserInfo> local_user_info,
                                                       std::shared_ptr<SharedServerInfo> server_info,
                                                       std::shared_ptr<ServerControl> server_control) {
  udp::socket socket(ex);
  boost::system::error_code ec;
  socket.open(udp::v4(), ec);
  // Port 0 lets the system pick a free port. bind runs only if open succeeded, and the single
  // check below reports a failure of either call.
  if (!ec) socket.bind(udp::endpoint(asio::ip::address_v4::any(), 0), ec);
  if (ec) return make_error("bind: " + ec.message());
  if (auto st = platform::disable_port_unreachable_reports(socket); !st) return st.error();
  // At loopback rates the default buffers drop datagrams; ask for more.
  socket.set_option(asio::socket_base::receive_buffer_size(kSocketBufferBytes), ec);
  socket.set_option(asio::socket_base::send_buffer_size(kSocketBufferBytes), ec);
  asio::socket_base::receive_buffer_size rcv;
  asio::socket_base::send_buffer_size snd;
  // These option calls are not checked. ec is overwritten by each call, so a size the kernel
  // refuses shows only as a smaller value in the debug line.
  socket.get_option(rcv, ec);
  socket.get_option(snd, ec);
  logger()->debug("socket buffers: receive {} bytes, send {} bytes", rcv.value(), snd.value());
  // Reading back the local endpoint is how the system-chosen port is learned.
  auto local = socket.local_endpoint(ec);
  if (ec) return make_error("local address: " + ec.message());

  // The local and the peer UDP port both start as the bound port.
  local_user_info->local_port_udp.store(local.port());
  local_user_info->peer_port_udp.store(local.port());
  logger()->debug("UDP监听地址:{}", endpoint_text(local));

  auto session = std::make_shared<UdpSession>(std::move(socket), std::move(local_user_info), std::move(server_info),
                                              std::move(server_control));
  // local_address_ is set after construction because the constructor does not take it.
  session->local_address_ = local;
  // The sender gets copies of the session's shared_ptrs, not the session itself, so the session
  // can be destroyed while the loop still runs.
  asio::co_spawn(ex, sender_loop(session->send_queue_, session->socket_, session->local_user_info_), asio::detached);
  start_speed_limit_reset(ex, session->speed_limit_);
  return session;
}

// as_tuple turns a receive error into a value, which is returned as a Result error instead of an
// exception.
asio::awaitable<Result<std::pair<std::size_t, udp::endpoint>>> UdpSession::recv_from(std::span<std::uint8_t> buffer) {
  udp::endpoint from;
  auto [ec, n] = co_await socket_->socket.async_receive_from(asio::buffer(buffer.data(), buffer.size()), from,
                                                             asio::as_tuple(asio::use_awaitable));
  if (ec) co_return make_error(ec.message());
  co_return std::pair{n, from};
}

std::size_t UdpSession::try_recv_many(std::span<std::span<std::uint8_t>> buffers,
                                      std::span<platform::ReceivedDatagram> out) {
  return platform::receive_waiting(socket_->socket, buffers, out);
}

// Success means the record was queued, not that it was sent. push returning false, which happens
// once the queue is closed, is the only error.
Status UdpSession::send_cmd(const udp::endpoint& destination, Bytes record) {
  if (!send_queue_->push(Outgoing{destination, std::move(record)})) return make_error("send queue closed");
  return {};
}

// The framed size, envelope included, is added to the upload counter before the send. A send that
// then fails still counts toward the current second.
Status UdpSession::send_data(std::span<const std::uint8_t> packet, const udp::endpoint& destination) {
  Datagram d;
  if (auto st = frame_data(packet, d); !st) return st;
  speed_limit_->add_current_upload_rate(d.bytes().size());
  return socket_->send_to(d.bytes(), destination);
}

namespace {

// A data packet: its header, the block, four zero bytes and 1–15 random bytes, with a CRC.
Bytes upload_data_packet(const FileHash& file_hash, std::uint64_t user_id, std::uint32_t block_index,
                         std::span<const std::uint8_t> block) {
  // Bytes 1–4 of the encoded header form the CRC slot. They are filled after everything else is
  // written, from a CRC over byte 5 to the end, padding included.
  TUDPDataHeaderResp h;
  h.file_hash = file_hash;
  h.user_id = user_id;
  h.block_index = block_index;
  h.data_length = static_cast<std::uint16_t>(block.size());
  // Reserves room for the largest possible packet, with 15 padding bytes.
  ByteWriter w(TUDPDataHeaderResp::kSize + block.size() + 4 + 15);
  w.bytes(encode(h)).bytes(block).le(std::uint32_t{0});
  // Padding is 1 to 15 bytes: a random value of 29 gives 29 % 15 + 1 = 15.
  std::size_t padding = random_u32() % 15 + 1;
  for (std::size_t i = 0; i < padding; ++i) w.u8(static_cast<std::uint8_t>(random_u32()));
  Bytes packet = w.take();
  std::uint32_t crc = crc32c(std::span(packet).subspan(5));
  // The CRC is stored little-endian: 0x11223344 puts 0x44 in packet[1] and 0x11 in packet[4].
  for (int b = 0; b < 4; ++b) packet[1 + b] = static_cast<std::uint8_t>(crc >> (8 * b));
  return packet;
}

}  // namespace

void UdpSession::send_upload_read_data(const udp::endpoint& destination, const FileHash& file_hash,
                                       std::uint32_t block_index, std::span<const std::uint8_t> block) {
  (void)send_data(upload_data_packet(file_hash, local_user_info_->user_id.load(), block_index, block), destination);
}

void UdpSession::send_upload_read_data(const udp::endpoint& destination, const FileHash& file_hash,
                                       std::span<const UploadBlock> blocks) {
  // framed is sized once before any view is taken, so the spans in views keep pointing at
  // Datagrams that never move.
  std::vector<Datagram> framed(blocks.size());
  std::vector<std::span<const std::uint8_t>> views;
  views.reserve(blocks.size());
  const std::uint64_t me = local_user_info_->user_id.load();
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    auto packet = upload_data_packet(file_hash, me, blocks[i].index, blocks[i].bytes);
    // A block that fails to frame is skipped silently and is neither counted nor sent. The others
    // still go out in one send_all, whose result is discarded.
    if (!frame_data(packet, framed[i])) continue;
    speed_limit_->add_current_upload_rate(framed[i].bytes().size());
    views.push_back(framed[i].bytes());
  }
  (void)socket_->send_all(views, destination);
}

udp::endpoint UdpSession::relay_server() const {
  return endpoint_of_held(server_control_->udp_proxy_addr.load(), server_control_->udp_proxy_port.load());
}

// Works on a copy of the current server info, so the address and port come from the same snapshot.
udp::endpoint UdpSession::registration_server() const {
  P2PServerInfo info = server_info_->get();
  return udp::endpoint(info.cp_addr, info.p2p_use_udp_port);
}

Status UdpSession::send_user_register() {
  logger()->trace("send_user_register");
  return send_cmd(registration_server(), encode(ClientRequestRegister{}));
}

Status UdpSession::send_query_up_info_v3() {
  logger()->trace("send_query_up_info_v3");
  return send_cmd(registration_server(), encode(ClientRequestDownServerAddrV3{}));
}

// Each field is a separate atomic load. The login goes to the relay server, not the registration
// server.
Status UdpSession::send_user_login_udp_v2() {
  logger()->trace("send_user_login_udp_v2");
  const LocalUserInfo& me = *local_user_info_;
  TUserLoginV2 login;
  login.node_type = me.peer_type.load();
  login.user_id = me.user_id.load();
  login.local_ip = Ipv4Number{me.local_addr.load()};
  login.local_port = me.local_port_udp.load();
  login.cdn_node = me.cdn_addr.load();
  login.nat_type = me.peer_nat.load();
  login.sub_net_id = me.sub_net_id.load();
  login.tcp_port = me.peer_port_tcp.load();
  logger()->debug("发送用户登陆:{}", debug_form(login));
  return send_cmd(relay_server(), encode(login));
}

// An empty list sends nothing and reports success. An empty batch from plan_announcements
// therefore uses up its serial without any packet. A list above kMaxEntries is refused without
// sending.
Status UdpSession::send_cmd_upload_file(std::uint32_t serial, const std::vector<ShareEntry>& entries) {
  logger()->trace("send_cmd_upload_file");
  if (entries.empty()) return {};
  if (entries.size() > UpdateFileToSpV3Head::kMaxEntries) {
    logger()->debug("+++ not send share");
    return make_error("send_cmd_upload_file too large");
  }
  UpdateFileToSpV3Head head;
  head.node_type = local_user_info_->peer_type.load();
  head.user_id = local_user_info_->user_id.load();
  head.serial = serial;
  return send_cmd(relay_server(), build_update_file(head, entries));
}

// The empty check must come first because the debug line reads users[0]. The own address is
// converted from its held form to octets for the header.
Status UdpSession::send_cmd_transfer_callme(const std::vector<TCallUser>& users, const FileHash& file_hash,
                                            std::uint64_t file_size) {
  logger()->trace("send_cmd_traversal_handshake");
  if (users.empty()) return {};
  const LocalUserInfo& me = *local_user_info_;
  TransferCallMeHead head;
  head.user_id = me.user_id.load();
  std::uint32_t my_addr = me.peer_addr.load();
  head.peer_addr = to_octets(held_octets_to_address(my_addr));
  head.peer_port = me.peer_port_udp.load();
  head.nat_type = me.peer_nat.load();
  head.isp = me.isp.load();
  head.prov = me.prov.load();
  head.file_hash = file_hash;
  head.file_size = file_size;
  logger()->debug(
      "   通过UP到SS通知对方来连自己（Client_Request_TransferCallME）:CP注册服务器地址:{} ,对方用户\"用户数:{} 首个-ID{},外网IP[{}]\" "
      "已方\"ID{},外网IP[{}],外网udp端口{}\"",
      held_octets_to_address(server_control_->udp_proxy_addr.load()).to_string(), users.size(), users[0].user_id,
      dotted(users[0].addr), head.user_id, held_octets_to_address(my_addr).to_string(), head.peer_port);
  return send_cmd(relay_server(), build_transfer_callme(head, users));
}

// Unlike the server commands, this goes straight to the peer's endpoint, with echo set to 0.
Status UdpSession::send_cmd_handshake(const FileHash& file_hash, std::uint64_t file_size, std::uint32_t peer_addr_held,
                                      std::uint16_t peer_port) {
  Client2ClientReqCheckSumId req;
  req.file_hash = file_hash;
  req.file_size = file_size;
  req.user_id = local_user_info_->user_id.load();
  req.echo = 0;
  logger()->debug("发送握手请求(Client2Client_Req_CheckSUMID)到对方:CP注册服务器地址:{} ,对方外网IP[{}],外网udp端口{}",
                  held_octets_to_address(server_control_->udp_proxy_addr.load()).to_string(),
                  held_octets_to_address(peer_addr_held).to_string(), peer_port);
  return send_cmd(endpoint_of_held(peer_addr_held, peer_port), encode(req));
}

// The echo fields send the peer its own address and port as this node addressed them. cmd picks
// which version message this is.
Status UdpSession::send_version(const FileHash& file_hash, std::uint32_t peer_addr_held, std::uint16_t peer_port,
                                Command cmd) {
  logger()->trace("send_version: {}", command_name(cmd));
  P2PSwapVersion v;
  v.cmd = to_u16(cmd);
  v.file_hash = file_hash;
  v.user_id = local_user_info_->user_id.load();
  v.echo_addr = to_octets(held_octets_to_address(peer_addr_held));
  v.echo_port = peer_port;
  v.isp = local_user_info_->isp.load();
  v.prov = local_user_info_->prov.load();
  return send_cmd(endpoint_of_held(peer_addr_held, peer_port), encode(v));
}

Status UdpSession::send_set_sumid(const Client2ClientRspSetSumId& reply, const udp::endpoint& destination) {
  logger()->trace("send_set_sumid");
  return send_cmd(destination, encode(reply));
}

}  // namespace fluxa::net
