/*
 * Drives one remote peer through the states New, Connecting, Answered, Transferring and Removed.
 * Each peer runs three detached loops that hold weak references: a 50 ms scheduling loop that
 * sends handshakes and data requests, a 5 s retry loop that repeats handshakes, and a watchdog
 * that logs once the peer is gone. Data requests keep a window of up to 16 outstanding blocks in
 * request_blocks_. Each arriving block feeds a round-trip sample to reckon_, which sets the resend
 * timeout.
 */
#include "transfer/peer_udp.hpp"

#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "transfer/download_task.hpp"
#include "util/log.hpp"
#include "util/periodic.hpp"

namespace fluxa::transfer {
namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using namespace std::chrono_literals;

auto logger() {
  static auto l = log::get("fluxa::task::p2p::peer");
  return l;
}

// Runs every 50 ms. A peer found Removed gets one last tick, which deletes it from the task, and
// then the loop ends.
asio::awaitable<void> scheduling_loop(std::weak_ptr<PeerUDP> weak) {
  PeriodicTicks ticks(50ms);
  for (;;) {
    co_await ticks.next_tick();
    auto peer = weak.lock();
    if (!peer) co_return;
    if (peer->get_state() == PeerState::Removed) {
      peer->schedule_tick();  // deletes it from the task
      co_return;
    }
    peer->schedule_tick();
  }
}

// attempts persists across ticks and is advanced by retry_tick. The loop ends when retry_tick
// returns false or the peer is gone.
asio::awaitable<void> retry_loop(std::weak_ptr<PeerUDP> weak) {
  PeriodicTicks ticks(5s);
  int attempts = 0;
  for (;;) {
    co_await ticks.next_tick();
    auto peer = weak.lock();
    if (!peer || !peer->retry_tick(attempts)) co_return;
  }
}

// The address is captured at start, so the log shows the endpoint the peer had then, even if later
// packets moved it.
asio::awaitable<void> watchdog(std::weak_ptr<PeerUDP> weak, std::string address) {
  PeriodicTicks ticks(1s);
  for (;;) {
    co_await ticks.next_tick();
    if (weak.expired()) {
      logger()->debug("删除Peer {}", address);
      co_return;
    }
  }
}

}  // namespace

PeerUDP::PeerUDP(std::weak_ptr<DownloadTask> task, const net::PeerRecord& record,
                 std::shared_ptr<net::UdpSession> udp_session)
    : task_(std::move(task)), udp_session_(std::move(udp_session)) {
  // peer_ip and sp_ip are kept in held-octet form, while local_ip keeps the record's raw value.
  std::uint32_t held = net::address_to_held_octets(net::from_octets(record.peer_ip));
  info_.user_id = static_cast<std::uint64_t>(record.user_id);
  info_.peer_ip = held;
  info_.local_ip = record.local_ip.value;
  info_.sp_ip = net::address_to_held_octets(net::from_octets(record.sp_ip));
  info_.progress = record.progress;
  info_.net_type = record.net_type;
  info_.location_isp = record.isp;
  info_.location_prov = record.prov;
  info_.record = record;
  peer_ip_ = held;
  peer_udp_port_ = record.peer_udp_port;
}

std::shared_ptr<PeerUDP> PeerUDP::create(const std::shared_ptr<DownloadTask>& task, const net::PeerRecord& record,
                                         std::shared_ptr<net::UdpSession> udp_session) {
  auto peer = std::make_shared<PeerUDP>(task, record, std::move(udp_session));
  start_loops(peer);
  return peer;
}

void PeerUDP::start_loops(const std::shared_ptr<PeerUDP>& peer) {
  auto ex = peer->udp_session_->executor();
  std::string address = net::endpoint_text(peer->get_peer_udp_ip_port());
  asio::co_spawn(ex, scheduling_loop(peer), asio::detached);
  asio::co_spawn(ex, retry_loop(peer), asio::detached);
  asio::co_spawn(ex, watchdog(peer, std::move(address)), asio::detached);
}

// Milliseconds since the task was created, or 0 if the task is gone.
std::uint64_t PeerUDP::get_tick() const {
  auto task = task_.lock();
  if (!task) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - task->created_at())
          .count());
}

// Floors the timeout at 50 ms: an estimate of 30 gives 50, while 120 stays 120.
std::uint32_t PeerUDP::get_max_rto() const {
  std::uint32_t rto = reckon_.rto();
  return rto < 51 ? 50 : rto;
}

udp::endpoint PeerUDP::get_peer_udp_ip_port() const {
  return udp::endpoint(net::held_octets_to_address(peer_ip_.load()), peer_udp_port_.load());
}

void PeerUDP::set_state(PeerState s) {
  // Answered and Transferring mark the handshake as done, and Removed clears both flags. New and
  // Connecting leave the flags untouched.
  if (s == PeerState::Answered || s == PeerState::Transferring) {
    info_.is_handshake = true;
    is_connecting_ = false;
  } else if (s == PeerState::Removed) {
    is_connecting_ = false;
    info_.is_handshake = false;
  }
  state_ = static_cast<std::uint8_t>(s);
}

std::vector<std::uint32_t> PeerUDP::get_request_blocks() {
  // The scan uses the current 32-bit wall time and the floored timeout to pick the requests to
  // resend.
  auto scan = request_blocks_.scan_timeouts(wall_ms32(), get_max_rto());
  // Every slot in use dead: nothing will come from this peer any more.
  if (scan.in_use > 0 && scan.dead == scan.in_use) {
    logger()->debug("所有块超时,删除用户,UserID:{},块数量{}", info_.user_id, scan.dead);
    set_state(PeerState::Removed);
  }
  return scan.resend;
}

void PeerUDP::send_cmd_get_data() {
  auto task = task_.lock();
  if (!task) return;
  auto& limit = *udp_session_->speed_limit();
  // Over the download limit, this tick sends nothing and a later tick tries again.
  if (limit.get_download_rate_limit() < limit.get_current_download_rate()) {
    logger()->debug("下载速度限制,{}/{}", limit.get_current_download_rate(), limit.get_download_rate_limit());
    return;
  }
  std::vector<std::uint32_t> blocks;
  // Outstanding requests are resent as they time out. New blocks are asked for only once the
  // window is empty.
  if (request_blocks_.get_count() > 0) {
    blocks = get_request_blocks();
  } else {
    // Up to 16 new blocks are allocated, and each is stamped with the send time and the timeout.
    auto fresh = task->piece_manager()->alloc_block_indexs(16);
    if (!fresh) return;
    std::uint32_t now = wall_ms32();
    std::uint32_t rto = get_max_rto();
    for (auto b : *fresh) request_blocks_.add_block(b, now, rto);
    blocks = std::move(*fresh);
  }
  if (blocks.size() > net::GetFileDataHead::kMaxBlocks) {
    logger()->debug("获取数据太大");
  } else if (!blocks.empty()) {
    net::GetFileDataHead head;
    head.file_hash = task->query().full_hash;
    head.user_id = udp_session_->local_user_info()->user_id.load();
    head.nat_type = udp_session_->local_user_info()->peer_nat.load();
    (void)udp_session_->send_cmd(get_peer_udp_ip_port(), net::build_get_file_data(head, blocks));
  }
  // Each block asked for, new or resent, is charged 1024 bytes against the rate limit.
  limit.add_current_download_rate(blocks.size() * 1024);
}

void PeerUDP::send_cmd_handshake() {
  is_connecting_ = true;
  auto task = task_.lock();
  if (!task) return;
  (void)udp_session_->send_cmd_handshake(task->query().full_hash, task->query().file_size, peer_ip_.load(),
                                         peer_udp_port_.load());
}

void PeerUDP::send_cmd_traversal_handshake() {
  auto task = task_.lock();
  if (!task) return;
  is_connecting_ = true;
  net::TCallUser user;
  user.user_id = info_.user_id;
  user.addr = net::to_octets(net::held_octets_to_address(peer_ip_.load()));
  user.port = peer_udp_port_.load();
  // The queue is bounded: hand the record over from an activity of its own.
  asio::co_spawn(udp_session_->executor(), task->add_transfer_callme(user), asio::detached);
}

void PeerUDP::update_peer_info(const udp::endpoint& source) {
  // Once the peer is found to be on the same LAN, its address stops changing. Non-IPv4 sources are
  // ignored.
  if (info_.is_same_lan.load() || !source.address().is_v4()) return;
  auto v4 = source.address().to_v4();
  // The peer is taken to be on the same LAN when the packet comes from its reported local address
  // and that address differs from its public one.
  if (info_.local_ip != info_.peer_ip && info_.local_ip == v4.to_uint()) info_.is_same_lan = true;
  peer_ip_ = net::address_to_held_octets(v4);
  peer_udp_port_ = source.port();
}

void PeerUDP::on_packet_get_data(std::uint32_t block_index, std::span<const std::uint8_t> block) {
  auto task = task_.lock();
  if (!task) return;
  task->piece_manager()->store_block(block_index, block);
  // last_data_tick_ feeds the idle check in schedule_tick.
  last_data_tick_ = get_tick();
  if (auto slot = request_blocks_.get_block(block_index)) {
    std::uint32_t now = wall_ms32();
    // Unsigned subtraction survives the 32-bit wrap of wall_ms32. A block sent at 1000 and
    // arriving at 1300 gives a 300 ms sample, and samples are capped at 5000. A minimum gap of 0
    // lets every sample count.
    std::uint32_t sample = std::min<std::uint32_t>(now - slot->sent, 5000);
    reckon_.measure(sample, 0, now);
  }
  request_blocks_.del_block(block_index);
  if (request_blocks_.get_count() == 0) send_cmd_get_data();  // a fast peer need not wait for the tick
}

void PeerUDP::on_packet_traversal_reply(const net::Client2ClientRspSetSumId& reply) {
  logger()->debug(" 客户端返回Client2Client_Rsp_SetSUMID CPeerUDP::OnPacketTraversalRepl");
  // Any nonzero refusal removes the peer. Otherwise the peer counts as answered, and our version
  // request follows.
  if (reply.refused != 0) {
    set_state(PeerState::Removed);
    return;
  }
  set_state(PeerState::Answered);
  if (auto task = task_.lock())
    (void)udp_session_->send_version(task->query().full_hash, peer_ip_.load(), peer_udp_port_.load(),
                                     net::Command::Client2ClientReqSendVer);
}

// New sends both handshakes and returns. Answered turns into Transferring, starts the round-trip
// estimate once, and falls through so data is requested on the same tick.
void PeerUDP::schedule_tick() {
  switch (get_state()) {
    case PeerState::Removed:
      if (auto task = task_.lock()) task->del_peer(info_.user_id);
      return;
    case PeerState::New:
      send_cmd_traversal_handshake();
      send_cmd_handshake();
      set_state(PeerState::Connecting);
      return;
    case PeerState::Answered:
      set_state(PeerState::Transferring);
      if (!reckon_.inited()) reckon_.init();
      break;
    default:
      break;
  }
  if (is_handshake() && get_state() == PeerState::Transferring) {
    send_cmd_get_data();
    return;
  }
  std::uint64_t last = last_data_tick_.load();
  // Ticks are milliseconds, so a complete seeder that sent data before but nothing for 180 s is
  // removed. A peer that never sent data is not timed out here.
  if (last != 0 && get_tick() - last > kNoDataLimitTicks && info_.progress == 100) set_state(PeerState::Removed);
}

// Does nothing unless the peer is connecting and in state Connecting. Attempts 0 to 4 each resend
// the handshakes, which gives about 25 s of retries at 5 s ticks. At 5 the peer is deleted from
// the task and the loop stops. If the task is already gone, attempts becomes 6 and the peer is
// marked Removed instead.
bool PeerUDP::retry_tick(int& attempts) {
  if (!is_connecting() || get_state() != PeerState::Connecting) return true;
  if (attempts == 5) {
    logger()->debug("删除垃圾用户: {}", net::endpoint_text(get_peer_udp_ip_port()));
    if (auto task = task_.lock()) {
      task->del_peer(info_.user_id);
      return false;
    }
    ++attempts;
  }
  if (attempts < 5) {
    // Peers of net type kNetTypeNoDirectHandshake get only the relayed traversal request.
    if (info_.net_type != kNetTypeNoDirectHandshake) send_cmd_handshake();
    set_state(PeerState::Connecting);
    send_cmd_traversal_handshake();
    ++attempts;
    return true;
  }
  if (attempts > 5) {
    set_state(PeerState::Removed);
    return false;
  }
  return true;
}

}  // namespace fluxa::transfer
