/*
 * Runs one file download. create builds the piece store and spawns three detached loops that hold
 * only weak references, so destroying the task ends them. The search and supervision loops ask the
 * relay server for peers. Replies come into on_resp_peer_info_udp_v4, which filters the records,
 * starts handshakes and stores PeerUDP objects in peers. Call-me records pass through a bounded
 * channel to call_me_loop, which sends them in batches. Version and hole-punch replies arrive
 * through process_cmd, and data blocks through process_data, which routes each block to a peer by
 * the header's user id.
 */
#include "transfer/download_task.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "util/log.hpp"
#include "platform/md5.hpp"
#include "util/periodic.hpp"

namespace fluxa::transfer {
namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

auto logger() {
  static auto l = log::get("fluxa::task::p2p::download_task");
  return l;
}

// Sends the gathered records in one call, ignoring its result, and empties the batch so the caller
// can refill it.
void send_batch(DownloadTask& task, std::vector<net::TCallUser>& batch) {
  (void)task.udp_session()->send_cmd_transfer_callme(batch, task.query().full_hash, task.query().file_size);
  batch.clear();
}

// Hands call-me records to the relay server in batches of 16, or every 20 ms.
asio::awaitable<void> call_me_loop(std::weak_ptr<DownloadTask> weak, std::shared_ptr<DownloadTask::CallMeQueue> queue) {
  std::vector<net::TCallUser> batch;
  // The deadline is reset only after a send, not per record, so a record waits at most about 20
  // ms. For example, 3 records arriving 5 ms into a window go out when the timer fires 15 ms
  // later.
  auto deadline = std::chrono::steady_clock::now() + 20ms;
  for (;;) {
    auto task = weak.lock();
    if (!task) {
      // Closing the channel stops senders from waiting on a channel that nobody drains any more.
      queue->close();
      co_return;
    }
    // The strong reference is dropped before waiting, so the task can be destroyed while this loop
    // sleeps.
    task.reset();
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    // The || operator completes with whichever operation finishes first and cancels the other;
    // index 0 is a received record and index 1 is the timer.
    auto got = co_await (queue->async_receive(asio::as_tuple(asio::use_awaitable)) ||
                         timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    task = weak.lock();
    // If the task went away during the wait, the next pass sees it at the top and closes the
    // channel; the pending batch is not sent.
    if (!task) continue;
    if (got.index() == 0) {
      auto [ec, user] = std::get<0>(got);
      // An error here means the channel was closed, which ends the loop.
      if (ec) co_return;
      batch.push_back(user);
      // A full batch of 16 goes out at once and starts a new 20 ms window.
      if (batch.size() == DownloadTask::kCallMeBatch) {
        logger()->debug("TCallUser最大发送");
        send_batch(*task, batch);
        deadline = std::chrono::steady_clock::now() + 20ms;
      }
    } else {
      // On a timeout an empty batch sends nothing, but the window still restarts.
      if (!batch.empty()) {
        logger()->debug("TCallUser超时发送");
        send_batch(*task, batch);
      }
      deadline = std::chrono::steady_clock::now() + 20ms;
    }
  }
}

// On each tick of the server-given period, sends a peer search if the task is not paused; it stops
// once the task is gone.
asio::awaitable<void> search_loop(std::weak_ptr<DownloadTask> weak, std::chrono::seconds period) {
  PeriodicTicks ticks(period);
  for (;;) {
    co_await ticks.next_tick();
    auto task = weak.lock();
    if (!task) co_return;
    if (!task->paused.load()) task->send_peer_info_request_udp_v4();
  }
}

// Once a second it logs the peer count and searches again while fewer than kEnoughPeers peers are
// held and the task is not paused. It also stores the bytes downloaded since the last tick as
// download_speed.
asio::awaitable<void> supervision_loop(std::weak_ptr<DownloadTask> weak) {
  PeriodicTicks ticks(1s);
  std::uint64_t last_bytes = 0;
  for (;;) {
    co_await ticks.next_tick();
    auto task = weak.lock();
    if (!task) {
      logger()->debug("任务被删除");
      co_return;
    }
    std::size_t count = task->peers.size();
    logger()->debug("当前Peer数量: {}", count);
    if (!task->paused.load() && count < DownloadTask::kEnoughPeers) task->send_peer_info_request_udp_v4();
    std::uint64_t downloaded = task->get_downloaded_size();
    // Blocks count as 1024 bytes, so 12 blocks completed since the previous tick give a speed of
    // 12288. The first tick counts every block completed before it.
    task->download_speed = downloaded - last_bytes;
    last_bytes = downloaded;
  }
}

// Peers whose major version is at or above this threshold may carry ISP and province fields; see
// apply_version.
bool is_recent(std::uint32_t version) { return version >= 0x01000F27; }

}  // namespace

// Only stores its arguments. The loops are started by create, so a task built directly has none.
DownloadTask::DownloadTask(std::shared_ptr<net::LocalUserInfo> local_user,
                           std::shared_ptr<net::ServerControl> server_control,
                           std::shared_ptr<const query::QueryResponse> query,
                           std::shared_ptr<net::UdpSession> udp_session, std::filesystem::path file_path,
                           std::uint32_t task_id, std::shared_ptr<CallMeQueue> call_me,
                           std::shared_ptr<storage::PieceManager> piece_manager)
    : file_path_(std::move(file_path)),
      created_at_(std::chrono::steady_clock::now()),
      local_user_(std::move(local_user)),
      query_(std::move(query)),
      piece_manager_(std::move(piece_manager)),
      udp_session_(std::move(udp_session)),
      server_control_(std::move(server_control)),
      call_me_tx_(std::move(call_me)),
      task_id_(task_id) {}

asio::awaitable<Result<std::shared_ptr<DownloadTask>>> DownloadTask::create(
    std::shared_ptr<net::LocalUserInfo> local_user, std::shared_ptr<net::ServerControl> server_control,
    std::shared_ptr<const query::QueryResponse> query, std::shared_ptr<net::UdpSession> udp_session,
    std::filesystem::path file_path, std::uint32_t task_id) {
  auto ex = co_await asio::this_coro::executor;
  // The channel holds at most kCallMeCapacity records; a sender waits while it is full.
  auto call_me = std::make_shared<CallMeQueue>(ex, kCallMeCapacity);
  auto pm = co_await storage::PieceManager::create(file_path, query);
  // On failure the error is returned before any task exists or any loop starts.
  if (!pm) co_return pm.error();
  auto task = std::make_shared<DownloadTask>(std::move(local_user), std::move(server_control), std::move(query),
                                             std::move(udp_session), std::move(file_path), task_id, call_me, *pm);
  // The loops get only this weak reference, so they never keep the task alive.
  std::weak_ptr<DownloadTask> weak = task;
  // The search period is the server setting in seconds, with 0 raised to 1 so the loop cannot
  // spin.
  auto period = std::chrono::seconds(std::max<std::uint32_t>(1, task->server_control_->default_sea_file_interval.load()));
  asio::co_spawn(ex, call_me_loop(weak, call_me), asio::detached);
  asio::co_spawn(ex, search_loop(weak, period), asio::detached);
  asio::co_spawn(ex, supervision_loop(weak), asio::detached);
  logger()->debug("任务创建完成");
  co_return task;
}

bool DownloadTask::add_peer(std::uint64_t user_id, std::shared_ptr<PeerUDP> peer) {
  return peers.insert_if_absent(user_id, std::move(peer));
}

std::shared_ptr<PeerUDP> DownloadTask::get_peer(std::uint64_t user_id) const { return peers.get(user_id).value_or(nullptr); }

void DownloadTask::pause() {
  paused = true;
  // Peers are removed one by one from a snapshot. incoming_peers is left as it is.
  for (const auto& [id, peer] : peers.snapshot()) peers.remove(id);
}

// Builds a search request from the local user's current values and this file's hash, and sends it
// to the relay server; the result of the send is ignored.
void DownloadTask::send_peer_info_request_udp_v4() {
  net::TSeaFileInfoV3 r;
  r.user_id = local_user_->user_id.load();
  r.cdn_node = local_user_->cdn_addr.load();
  r.nat_type = local_user_->peer_nat.load();
  r.node_type = local_user_->peer_type.load();
  r.file_hash = query_->full_hash;
  // search_count starts at 1 and grows by one per search reply. Only its low 8 bits are sent, so
  // 256 reads as 0.
  r.search_count = static_cast<std::uint8_t>(search_count.load());
  logger()->trace("send_peer_info_request_udp_v4: {}", to_hex(r.file_hash));
  logger()->debug("发送Peer搜索:{}", net::debug_form(r));
  (void)udp_session_->send_cmd(udp_session_->relay_server(), net::encode(r));
}

asio::awaitable<void> DownloadTask::add_transfer_callme(net::TCallUser user) {
  // The copied shared pointer keeps the channel alive across the suspension. async_send waits
  // while the channel is full, and as_tuple keeps its error from being thrown.
  auto queue = call_me_tx_;
  co_await queue->async_send(boost::system::error_code{}, user, asio::as_tuple(asio::use_awaitable));
}

// Each reply counts as one search. A record becomes a peer only if it offers UDP v1 or v2, has a
// positive user id other than ours, a nonzero port, an address that is neither all zeros nor all
// ones, and progress 100. All call-me entries of the reply go out in one send at the end,
// bypassing call_me_loop.
void DownloadTask::on_resp_peer_info_udp_v4(const std::vector<net::PeerRecord>& records) {
  logger()->trace("on_resp_peer_info_udp_v4");
  search_count.fetch_add(1);
  logger()->debug("peer count: {}", records.size());
  std::uint64_t me = local_user_->user_id.load();
  std::vector<net::TCallUser> call_me;
  auto self = shared_from_this();
  for (const auto& rec : records) {
    if ((rec.capability & (net::kCapabilityUdpV1 | net::kCapabilityUdpV2)) == 0) {
      logger()->trace("peer.capability & CapabilityUdpV1 == 0 && peer.capability & CapabilityUdpV2 == 0");
      continue;
    }
    bool bad_ip = rec.peer_ip == net::Ipv4Octets{} || rec.peer_ip == net::Ipv4Octets{{0xFF, 0xFF, 0xFF, 0xFF}};
    if (rec.user_id <= 0 || bad_ip || static_cast<std::uint64_t>(rec.user_id) == me || rec.peer_udp_port == 0) {
      logger()->trace(
          "peer.user_id <= 0 || peer.peer_ip == 0xffffffff || peer.peer_ip == 0 || peer.user_id == my user id || "
          "peer.peer_udp_port == 0");
      continue;
    }
    if (rec.progress != 100) continue;  // complete seeders only
    // PeerUDP::create starts the peer's loops before the peer is stored.
    auto peer = PeerUDP::create(self, rec, udp_session_);
    // With 100 qualifying records, only the first 60 get a direct handshake and a call-me entry
    // here. The other 40 are still added, and they handshake later from their own scheduling loop
    // because they start in state New.
    if (call_me.size() < kMaxHandshakesPerReply) {
      net::TCallUser u;
      u.user_id = static_cast<std::uint64_t>(rec.user_id);
      u.addr = rec.peer_ip;
      u.port = rec.peer_udp_port;
      call_me.push_back(u);
      (void)udp_session_->send_cmd_handshake(query_->full_hash, query_->file_size,
                                             net::address_to_held_octets(net::from_octets(rec.peer_ip)),
                                             rec.peer_udp_port);
    }
    add_peer(static_cast<std::uint64_t>(rec.user_id), std::move(peer));
  }
  (void)udp_session_->send_cmd_transfer_callme(call_me, query_->full_hash, query_->file_size);
}

// Stores a version message. The sender's real endpoint replaces the stored one (unless the peer is
// already known to be on the same LAN), the state becomes Answered, and the echo address and
// process name are kept. ISP and province are taken only from recent peers that set flag bit 0x10.
void DownloadTask::apply_version(PeerUDP& peer, const net::P2PSwapVersion& v, const udp::endpoint& from) {
  peer.update_peer_info(from);
  peer.set_state(PeerState::Answered);
  peer.info().version.major_ver = v.major_ver;
  peer.info().version.build_ver = v.build_ver;
  peer.info().echo_addr = net::address_to_held_octets(net::from_octets(v.echo_addr));
  peer.info().echo_port = v.echo_port;
  peer.info().version.set_process_name(v.process_name);
  if (is_recent(v.major_ver) && (v.flags & 0x10) != 0) {
    peer.info().location_isp = v.isp;
    peer.info().location_prov = v.prov;
  }
}

// Handles the two version commands and the hole-punch reply; any other command is only logged.
// Records that fail to decode are dropped silently.
asio::awaitable<void> DownloadTask::process_cmd(net::Command cmd, Bytes record, udp::endpoint from,
                                                std::uint64_t sender_user_id) {
  using net::Command;
  if (cmd == Command::Client2ClientReqSendVer || cmd == Command::Client2ClientRspSendVer) {
    auto v = net::from_bytes_to_struct<net::P2PSwapVersion>(record);
    if (!v) co_return;
    logger()->debug("Client2Client_Req_SendVer {} 用户ID{},地址{}", net::command_name(cmd), sender_user_id,
                    net::endpoint_text(from));
    // The peer is looked up by the user id inside the record, not by sender_user_id.
    if (auto peer = get_peer(v->user_id)) {
      apply_version(*peer, *v, from);
    } else {
      // An unknown sender becomes a peer built from a minimal record with only its id and port
      // set. apply_version then takes the address from the packet's source when that is IPv4.
      net::PeerRecord rec;
      rec.user_id = static_cast<std::int64_t>(v->user_id);
      rec.peer_udp_port = from.port();
      auto fresh = std::make_shared<PeerUDP>(weak_from_this(), rec, udp_session_);
      apply_version(*fresh, *v, from);  // before its loops run: they must see the real address
      PeerUDP::start_loops(fresh);
      incoming_peers.insert_if_absent(v->user_id, fresh);
      // Its data replies are accepted only through `peers`.
      peers.insert_if_absent(v->user_id, fresh);
    }
    // Only a request is answered, so a response never triggers another response. Senders with a
    // non-IPv4 address get no answer.
    if (cmd == Command::Client2ClientReqSendVer && from.address().is_v4()) {
      (void)udp_session_->send_version(v->file_hash, net::address_to_held_octets(from.address().to_v4()), from.port(),
                                       Command::Client2ClientRspSendVer);
    }
    co_return;
  }
  if (cmd == Command::Client2ClientRspSetSumId) {
    auto r = net::from_bytes_to_struct<net::Client2ClientRspSetSumId>(record);
    if (!r) co_return;
    logger()->debug("收到用户打洞应答Client2Client_Rsp_SetSUMID 打洞用户ID{},地址{}", r->user_id, net::endpoint_text(from));
    // Replies for an id that is not in peers are dropped.
    if (auto peer = get_peer(r->user_id)) peer->on_packet_traversal_reply(*r);
    co_return;
  }
  logger()->debug("无法处理命令: {}", net::command_name(cmd));
}

// Blocks are 1024 bytes. Example with blocks_per_piece 4: start 5000 and len 3000 give end 8000,
// first piece (5000/1024)/4 = 1 and last piece (7999/1024)/4 = 1, so only piece 1 counts. The end
// is cut to the file size, so a zero length, or a start at or past the end, returns false.
asio::awaitable<bool> DownloadTask::verify_range(std::uint64_t start, std::uint64_t len) {
  // Strong references keep the task and the piece manager alive while the coroutine is suspended.
  auto self = shared_from_this();
  auto pm = piece_manager_;
  std::uint64_t e = std::min(start + len, query_->file_size);
  if (e <= start) co_return false;
  std::uint64_t bpp = pm->blocks_per_piece();
  std::uint64_t first_piece = (start / 1024) / bpp;
  std::uint64_t last_piece = ((e - 1) / 1024) / bpp;
  auto all_verified = [&] {
    for (std::uint64_t k = first_piece; k <= last_piece; ++k)
      if (!pm->is_piece_verified(k)) return false;
    return true;
  };
  // If every covered piece is already marked verified, nothing is read from the file.
  if (all_verified()) {
    logger()->debug("数据已经验证成功");
    co_return true;
  }
  logger()->debug("开始验证数据");
  for (std::uint64_t k = first_piece; k <= std::min(((e / 1024) / bpp), pm->piece_count() - 1); ++k)
    co_await pm->verify_file_piece_integrity(k);
  // The answer is read again from the marks, so a piece that failed its check makes it false.
  co_return all_verified();
}

// Parses the fixed-size header, copies the payload into a zero-filled 1024-byte block and hands it
// to the peer named by the header's user id. The sender's endpoint appears only in log messages.
void DownloadTask::process_data(ByteSpan datagram, const udp::endpoint& from) {
  std::array<std::uint8_t, 1024> buf{};
  auto header = net::decode_fields<net::TUDPDataHeaderResp>(datagram.first(net::TUDPDataHeaderResp::kSize));
  ByteSpan payload = datagram.subspan(net::TUDPDataHeaderResp::kSize);
  auto dump = [&] {
    logger()->error("Hex dump header data: {}", to_hex(datagram.first(net::TUDPDataHeaderResp::kSize)));
    logger()->error("Hex dump data: {}", to_hex(payload));
  };
  // A length over 1024, or longer than the bytes that arrived, is logged with a hex dump and the
  // datagram is dropped.
  if (header->data_length > buf.size()) {
    logger()->error("from {},Error: header.data_length {} exceeds the buffer length:{}", net::endpoint_text(from),
                    header->data_length, buf.size());
    dump();
    return;
  }
  if (payload.size() < header->data_length) {
    logger()->error("from {},error: header.data_length {} exceeds the data slice length:{}", net::endpoint_text(from),
                    header->data_length, payload.size());
    dump();
    return;
  }
  // A shorter payload leaves the rest of buf zero, and the whole array is passed on. For example,
  // 700 data bytes go out followed by 324 zeros.
  std::copy_n(payload.begin(), header->data_length, buf.begin());
  auto peer = get_peer(header->user_id);
  // Data from an id not in peers is dropped, so an incoming peer must also be in peers before it
  // can deliver data.
  if (!peer) return;
  peer->on_packet_get_data(header->block_index, buf);
}

}  // namespace fluxa::transfer
