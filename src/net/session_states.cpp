/*
 * Drives a NetworkSession from start-up to a logged-in peer and handles its packets once logged
 * in. Each state answers update_state and process_packet with the state to use next, itself when
 * nothing changes: InitState resolves the server hosts, CpConnectState picks one registration
 * address, RegisterWaitState obtains a user id when none exists, ToGetUpState fetches relay
 * settings, LoginWaitState logs in at the relay and LoginState serves commands and data. Waiting
 * states resend their request on each update_state call and accept replies only from the server
 * they asked. Entering LoginState starts an announcement task bound to a login generation, and a
 * local IP change returns to InitState.
 */
#include "net/session_states.hpp"

#include <chrono>
#include <random>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "config/config.hpp"
#include "transfer/download_task.hpp"
#include "platform/resolve.hpp"
#include "util/log.hpp"
#include "util/periodic.hpp"
#include "util/random.hpp"
#include "util/runtime.hpp"

namespace fluxa::net {
namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using StatePtr = std::shared_ptr<SessionState>;
using SessionPtr = std::shared_ptr<NetworkSession>;

// Function-local static, so the named logger is fetched once and shared by every state.
auto logger() {
  static auto l = log::get("fluxa::task::p2p::session");
  return l;
}


// record is a view into the received packet, valid only while that packet lives; the handlers copy
// it into Bytes before passing it to a task.
struct CommandPacket {
  Command cmd;
  ByteSpan record;
  std::uint64_t sender_id;
};

// A command packet: protocol 1, at least 22 bytes, a known command code.
std::optional<CommandPacket> read_command(const HeaderPrefix& prefix, const Bytes& packet) {
  // 22 bytes is the 20-byte TCMDHeader plus the two-byte command code that record_command reads at
  // the start of the record.
  if (prefix[0] != 1 || packet.size() < 22) return std::nullopt;
  ByteSpan record = ByteSpan(packet).subspan(TCMDHeader::kSize);
  auto cmd = record_command(record);
  if (!cmd) return std::nullopt;
  // Offsets 6..13 are TCMDHeader::user_id; the length check above guarantees all 8 bytes exist, so
  // the reader result is dereferenced directly.
  ByteReader r(ByteSpan(packet).subspan(6, 8));
  return CommandPacket{*cmd, record, *r.le<std::uint64_t>()};
}

// Replies that steer the node are taken only from the server that was asked.
bool from_registration_server(NetworkSession& s, const udp::endpoint& from) {
  // cp_addr is the address CpConnectState chose at random, so a reply from any other resolved
  // address of the same host is refused too.
  P2PServerInfo info = s.server_info()->get();
  if (from.address() == info.cp_addr && from.port() == info.p2p_use_udp_port) return true;
  logger()->debug("ignored a registration reply from {}", endpoint_text(from));
  return false;
}

bool from_relay_server(NetworkSession& s, const udp::endpoint& from) {
  // Address and port must both match the relay endpoint held by the UDP session.
  udp::endpoint relay = s.get_udp_session()->relay_server();
  if (from == relay) return true;
  logger()->debug("ignored a relay reply from {}", endpoint_text(from));
  return false;
}

std::string address_list(const std::vector<asio::ip::address>& list) {
  std::vector<std::string> shown;
  for (const auto& a : list) shown.push_back(a.to_string());
  return fmt::format("[{}]", fmt::join(shown, ", "));
}


// A state with nothing to do for packets.
class QuietState : public SessionState, public std::enable_shared_from_this<QuietState> {
 public:
  // Ignores every packet and stays in place; only update_state moves these states on.
  asio::awaitable<StatePtr> process_packet(SessionPtr, HeaderPrefix, Bytes, udp::endpoint) override {
    co_return shared_from_this();
  }
};

class InitState final : public QuietState {
 public:
  const char* name() const override { return "InitState"; }
  // Resolves the UDP host and then the TCP host; either failure returns this same state, so the
  // next update_state call starts both lookups again.
  asio::awaitable<StatePtr> update_state(SessionPtr session) override {
    StatePtr self = shared_from_this();
    P2PServerInfo info = session->server_info()->get();
    // The host is captured by value, so the lambda does not refer to info once this coroutine
    // suspends.
    auto udp_lookup = [host = info.p2p_use_host] { return platform::resolve_name(host); };
    auto udp_addrs = co_await rt::run_blocking(std::move(udp_lookup));
    if (!udp_addrs) {
      logger()->warn("Failed to resolve p2p udp server: {}", udp_addrs.error().message);
      co_return self;
    }
    // Stored before the TCP lookup, so a TCP failure leaves the new UDP list in place until the
    // retry replaces it.
    session->set_udp_server_addrs(std::move(*udp_addrs));
    auto tcp_lookup = [host = info.p2p_use_thost] { return platform::resolve_name(host); };
    auto tcp_addrs = co_await rt::run_blocking(std::move(tcp_lookup));
    if (!tcp_addrs) {
      logger()->warn("Failed to resolve p2p tcp server: {}", tcp_addrs.error().message);
      co_return self;
    }
    session->set_tcp_server_addrs(std::move(*tcp_addrs));
    co_return make_cp_connect_state();
  }
};

class CpConnectState final : public QuietState {
 public:
  const char* name() const override { return "CpConnectState"; }
  // Chooses one registration address and sends the first request of the next state at once; the
  // waiting states resend it on their later calls.
  asio::awaitable<StatePtr> update_state(SessionPtr session) override {
    auto list = session->udp_server_addrs();
    if (list.empty()) {
      logger()->warn("IP 地址列表为空");
      // An empty list leaves nothing to contact, so resolution starts over.
      co_return make_init_state();
    }
    // Index by remainder: with three addresses a random value of 7 selects index 7 % 3 = 1.
    const auto& chosen = list[random_u32() % list.size()];
    logger()->info("随机选中的 IP 地址是: {}", chosen.to_string());
    session->server_info()->set_cp_addr(chosen);
    logger()->debug("udp cps: {}", address_list(list));
    std::uint64_t id = session->local_user_info()->user_id.load();
    logger()->debug("user id: {}", id);
    // A non-zero id means a user id already exists, so the register round trip is skipped and the
    // relay settings are asked for directly.
    if (id != 0) {
      logger()->debug("send to get up state");
      (void)session->get_udp_session()->send_query_up_info_v3();
      co_return make_to_get_up_state();
    }
    logger()->debug("send user register");
    (void)session->get_udp_session()->send_user_register();
    co_return make_register_wait_state();
  }
};

class RegisterWaitState final : public SessionState, public std::enable_shared_from_this<RegisterWaitState> {
 public:
  const char* name() const override { return "RegisterWaitState"; }
  // Each call resends the registration request until a valid reply switches state.
  asio::awaitable<StatePtr> update_state(SessionPtr session) override {
    (void)session->get_udp_session()->send_user_register();
    co_return shared_from_this();
  }
  asio::awaitable<StatePtr> process_packet(SessionPtr session, HeaderPrefix prefix, Bytes packet,
                                           udp::endpoint from) override {
    StatePtr self = shared_from_this();
    auto cmd = read_command(prefix, packet);
    if (!cmd) co_return self;
    logger()->debug("process cmd: {}", command_name(cmd->cmd));
    // Other commands, and a register reply from any endpoint other than the chosen registration
    // server, leave the state as is.
    if (cmd->cmd != Command::ServerResponseRegister || !from_registration_server(*session, from)) co_return self;
    auto reply = from_bytes_to_struct<ServerResponseRegister>(cmd->record);
    if (!reply) co_return self;
    // The id goes to both live session records and to the saved configuration; a failed save is
    // ignored and the session goes on with the new id.
    session->local_user_info()->user_id.store(reply->user_id);
    session->server_control()->user_id.store(reply->user_id);
    config::Config c = config::get_global_config();
    c.p2p_config.user_id = reply->user_id;
    (void)config::save_config_to_file(c);
    logger()->debug("ServerResponseRegister: {}", config::debug_form(c));
    co_return make_to_get_up_state();
  }
};

class ToGetUpState final : public SessionState, public std::enable_shared_from_this<ToGetUpState> {
 public:
  const char* name() const override { return "ToGetUpState"; }
  // Repeats the relay-settings query on each call until an accepted reply arrives.
  asio::awaitable<StatePtr> update_state(SessionPtr session) override {
    (void)session->get_udp_session()->send_query_up_info_v3();
    co_return shared_from_this();
  }
  asio::awaitable<StatePtr> process_packet(SessionPtr session, HeaderPrefix prefix, Bytes packet,
                                           udp::endpoint from) override {
    StatePtr self = shared_from_this();
    auto cmd = read_command(prefix, packet);
    if (!cmd || cmd->cmd != Command::ServerResponseDownServerAddrV3 || !from_registration_server(*session, from))
      co_return self;
    auto r = from_bytes_to_struct<ServerResponseDownServerAddrV3>(cmd->record);
    // A reply needs result 1, and one whose udp_proxy_addr is all 0xFF octets is dropped; either
    // case keeps the query repeating.
    if (!r || r->result != 1 || r->udp_proxy_addr == Ipv4Octets{{0xFF, 0xFF, 0xFF, 0xFF}}) co_return self;
    ServerControl& c = *session->server_control();
    c.login_type = r->login_type;
    c.upload_downloaded_interval = r->upload_downloaded_interval;
    c.upload_downloading_interval = r->upload_downloading_interval;
    c.check_sp_alive_interval = r->check_sp_alive_interval;
    c.keep_alive_interval = r->keep_alive_interval;
    c.max_upload_num_per_packet = r->max_upload_num_per_packet;
    c.default_sea_file_interval = r->default_sea_file_interval;
    c.min_sea_file_interval = r->min_sea_file_interval;
    c.udp_proxy_addr = address_to_held_octets(from_octets(r->udp_proxy_addr));
    c.udp_proxy_port = r->udp_proxy_port;
    c.tcp_proxy_addr = address_to_held_octets(from_octets(r->tcp_proxy_addr));
    c.tcp_proxy_port = r->tcp_proxy_port;
    logger()->debug("ServerResponseDownServerAddrV3: {}", debug_form(c));
    co_return make_login_wait_state();
  }
};

class LoginWaitState final : public SessionState, public std::enable_shared_from_this<LoginWaitState> {
 public:
  const char* name() const override { return "LoginWaitState"; }
  // Resends the UDP login on each call until the relay answers.
  asio::awaitable<StatePtr> update_state(SessionPtr session) override {
    (void)session->get_udp_session()->send_user_login_udp_v2();
    co_return shared_from_this();
  }
  asio::awaitable<StatePtr> process_packet(SessionPtr session, HeaderPrefix prefix, Bytes packet,
                                           udp::endpoint from) override {
    StatePtr self = shared_from_this();
    auto cmd = read_command(prefix, packet);
    if (!cmd) co_return self;
    logger()->debug("process cmd: {}", command_name(cmd->cmd));
    if (cmd->cmd != Command::ServerResponseLogin && cmd->cmd != Command::ServerResponseLoginV2) co_return self;
    // Unlike the two earlier waiting states, the login reply must come from the relay endpoint
    // rather than the registration server.
    if (!from_relay_server(*session, from)) co_return self;
    auto r = from_bytes_to_struct<ServerResponseLogin>(cmd->record);
    if (!r) co_return self;
    LocalUserInfo& me = *session->local_user_info();
    me.peer_addr = address_to_held_octets(from_octets(r->peer_addr));
    me.peer_port_udp = r->peer_port;
    me.isp = r->isp;
    me.prov = r->prov;
    me.sub_net_id = r->sub_net_id;
    logger()->debug("ServerResponseLoginV2: {}", debug_form(me));
    // make_login_state also begins a new login generation and starts its announcement task.
    co_return make_login_state(session);
  }
};

// Announces the shared files every 30 seconds until the relay accepts them; ends when the
// session is gone or a newer login started its own task.
asio::awaitable<void> announcement_task(std::weak_ptr<NetworkSession> weak, std::uint64_t generation) {
  // Lives across ticks; plan_announcements advances it once per batch, so serials keep rising for
  // the task's whole life.
  std::uint32_t serial = 1;
  PeriodicTicks ticks(std::chrono::seconds(30));
  for (;;) {
    co_await ticks.next_tick();
    // Holding only a weak pointer lets the session be destroyed while this task sleeps; the lock
    // is retaken on each tick.
    auto session = weak.lock();
    // make_login_state bumps the generation for each login, so a task from an earlier login sees a
    // different value here and ends.
    if (!session || session->login_generation() != generation) co_return;
    std::vector<ShareEntry> entries;
    for (const auto& [hash, task] : session->upload_tasks.snapshot()) {
      // Files already accepted by the relay are left out; the flag is set when a
      // ServerResponseUpdateFileToSp with result 1 arrives.
      if (task->announced.load() != 0) continue;
      ShareEntry e;
      e.file_hash = hash;
      e.file_size = task->file_size();
      entries.push_back(e);
    }
    // With 80 pending files and serial 5 this gives batches 5 (39 files), 6 (39) and 7 (2),
    // leaving serial at 8. With nothing pending there is still one empty batch, so an announcement
    // with no entries goes out every tick.
    auto batches = plan_announcements(entries, serial);
    for (std::size_t i = 0; i < batches.size(); ++i) {
      // Only the size of the final, possibly partial batch is logged.
      if (i + 1 == batches.size()) logger()->debug("upload file count: {}", batches[i].second.size());
      (void)session->get_udp_session()->send_cmd_upload_file(batches[i].first, batches[i].second);
    }
  }
}

class LoginState final : public SessionState, public std::enable_shared_from_this<LoginState> {
 public:
  // local_addr is the local IP at login time in u32 form, or 0 when it could not be read.
  explicit LoginState(std::uint32_t local_addr) : local_addr_(local_addr) {}
  const char* name() const override { return "LoginState"; }

  asio::awaitable<StatePtr> update_state(SessionPtr) override {
    // A changed local IP restarts the whole sequence from InitState. A failed lookup counts as 0,
    // which differs from any stored address and so also restarts; when both are 0 the state stays.
    auto now = get_local_ip_as_u32();
    std::uint32_t current = now ? *now : 0;
    if (current != local_addr_) co_return make_init_state();
    co_return shared_from_this();
  }

  asio::awaitable<StatePtr> process_packet(SessionPtr session, HeaderPrefix prefix, Bytes packet,
                                           udp::endpoint from) override {
    StatePtr self = shared_from_this();
    logger()->trace("LoginState process_packet");
    // Anything whose prefix is not protocol 1 is treated as a data packet.
    if (prefix[0] != 1) {
      on_data_packet(*session, std::move(packet), from);
      co_return self;
    }
    // Same minimum as read_command: header plus command code.
    if (packet.size() < 22) {
      logger()->debug("数据长度不足2");
      co_return self;
    }
    auto cmd = read_command(prefix, packet);
    if (!cmd) {
      logger()->debug("未知的数据");
      co_return self;
    }
    logger()->debug("process cmd: {}", command_name(cmd->cmd));
    // Awaited, so process_packet returns only after the handling awaited inside dispatch is done;
    // block requests and peer lists are spawned or posted and finish later.
    co_await dispatch(session, *cmd, from);
    co_return self;
  }

 private:
  void on_data_packet(NetworkSession& session, Bytes packet, const udp::endpoint& from) {
    // Shorter packets cannot hold the 36-byte data header.
    if (packet.size() < TUDPDataHeaderResp::kSize) {
      logger()->debug("数据长度不足");
      return;
    }
    // Only the header is decoded; the task receives the full packet, payload included.
    auto header = decode_fields<TUDPDataHeaderResp>(ByteSpan(packet).first(TUDPDataHeaderResp::kSize));
    // The header text is formatted only when debug output is enabled.
    if (logger()->should_log(spdlog::level::debug)) logger()->debug("任务信息:{}", debug_form(*header));
    auto task = session.get_download_task(header->file_hash);
    if (!task) {
      logger()->debug("处理数据时发生错误:任务不存在");
      return;
    }
    // Its own activity: the packet processing goes on at once.
    asio::post(session.executor(), [task, packet = std::move(packet), from] { task->process_data(packet, from); });
  }

  // Copies the 16-byte hash starting at offset; the caller must make sure offset + 16 fits in the
  // record.
  static FileHash hash_at(ByteSpan record, std::size_t offset) {
    FileHash h{};
    std::copy_n(record.begin() + static_cast<std::ptrdiff_t>(offset), 16, h.begin());
    return h;
  }

  // Routes one command by its code. Server replies are checked against the relay endpoint; peer
  // commands are accepted from any sender and go to the task owning the file_hash.
  asio::awaitable<void> dispatch(SessionPtr session, CommandPacket cmd, udp::endpoint from) {
    ByteSpan rec = cmd.record;
    switch (cmd.cmd) {
      case Command::ServerResponseUpdateFileToSpV2:
      case Command::ServerResponseUpdateFileToSpV3: {
        logger()->debug("ServerResponseUpdateFileToSp");
        if (!from_relay_server(*session, from)) break;
        auto r = from_bytes_to_struct<ServerResponseUpdateFileToSp>(rec);
        if (!r) break;
        if (r->result == 1) {
          logger()->debug("server_accept_share 成功 : SerialID {} 服务器{}", r->serial, endpoint_text(from));
          // Any accepted reply marks every upload task present now as announced, whatever its
          // serial, which drops them from later announcements.
          for (const auto& [hash, task] : session->upload_tasks.snapshot()) task->announced.store(1);
        } else {
          logger()->debug("server_accept_share 失败 : SerialID {} 服务器{} 状态{}", r->serial, endpoint_text(from), r->result);
        }
        break;
      }
      case Command::Client2ClientReqSendVer:
      case Command::Client2ClientRspSendVer: {
        // Both directions of the version exchange go to the download task for the hash; nothing
        // happens when there is none.
        auto r = from_bytes_to_struct<P2PSwapVersion>(rec);
        if (!r) break;
        co_await hand_to_download_task(session, r->file_hash, cmd, from);
        break;
      }
      case Command::ServerRequestCallMeV2: {
        if (!from_relay_server(*session, from)) break;
        auto r = from_bytes_to_struct<ServerRequestCallMeV2>(rec);
        if (!r) {
          logger()->debug("  其他用户通过sp传来打洞请求 Server_Request_CallMeV2 未知的数据");
          break;
        }
        co_await hand_to_upload_task(session, r->file_hash, cmd, from);
        break;
      }
      case Command::Client2ClientReqGetFileData: {
        // At least 29 bytes, the GetFileDataHead size, so the hash at offsets 2..17 read by
        // hash_at is present.
        if (rec.size() <= 28) break;
        auto task = session->get_upload_task(hash_at(rec, 2));
        const SpeedLimit& limit = *session->get_udp_session()->speed_limit();
        // Over the limit the request is dropped before the task is even looked at.
        if (limit.current_upload_rate.load() > limit.upload_rate_limit.load()) {
          logger()->debug("上传速度过快，限制上传速度");
          break;
        }
        if (task) {
          Bytes record(rec.begin(), rec.end());
          // Spawned rather than awaited, so dispatch returns while the upload task serves the
          // blocks; the owned copy of the record outlives this packet.
          asio::co_spawn(session->executor(),
                         task->process_cmd(cmd.cmd, std::move(record), from, cmd.sender_id, session->get_udp_session()),
                         asio::detached);
        }
        break;
      }
      case Command::ServerResponseSeaFileP2PV4: {
        if (!from_relay_server(*session, from)) break;
        // Nothing comes back when the count promises more peers than the record holds, and the
        // reply is then dropped.
        auto reply = parse_sea_file_reply(rec);
        if (!reply) break;
        auto task = session->get_download_task(reply->head.file_hash);
        if (!task) {
          logger()->debug("处理命令错误:任务不存在");
          break;
        }
        logger()->debug("本次返回{}个种子,{}个下载数,共计发现{}个种子", reply->head.count, reply->head.downloading,
                        reply->head.total_sources);
        for (std::size_t i = 0; i < reply->peers.size(); ++i) {
          const PeerRecord& p = reply->peers[i];
          logger()->debug("   Peer:{}:本地IP:{},外网IP:{},外网端口:{},代理IP:{},用户ID:{},节点类型:{},完成进度:{}", i + 1,
                          from_number(p.local_ip).to_string(), dotted(p.peer_ip), p.peer_udp_port, dotted(p.sp_ip),
                          p.user_id, p.node_type, p.progress);
        }
        // Peers are moved into the posted handler; the download task gets them after dispatch has
        // returned.
        asio::post(session->executor(), [task, peers = std::move(reply->peers)] { task->on_resp_peer_info_udp_v4(peers); });
        break;
      }
      case Command::Client2ClientReqCheckSumId: {
        auto r = from_bytes_to_struct<Client2ClientReqCheckSumId>(rec);
        if (!r) {
          logger()->debug("  其他用户通过sp传来打洞请求 Client2ClientReqCheckSumId 未知的数据");
          break;
        }
        co_await hand_to_upload_task(session, r->file_hash, cmd, from);
        break;
      }
      case Command::Client2ClientRspSetSumId: {
        auto r = from_bytes_to_struct<Client2ClientRspSetSumId>(rec);
        if (!r) break;
        co_await hand_to_download_task(session, r->file_hash, cmd, from);
        break;
      }
      default:
        logger()->debug("处理命令错误:未知的命令 {}", command_name(cmd.cmd));
    }
  }

  // Commands for files with no download task are dropped silently; the record is copied so the
  // task owns its bytes.
  asio::awaitable<void> hand_to_download_task(SessionPtr session, FileHash hash, CommandPacket cmd, udp::endpoint from) {
    auto task = session->get_download_task(hash);
    if (!task) co_return;
    Bytes record(cmd.record.begin(), cmd.record.end());
    co_await task->process_cmd(cmd.cmd, std::move(record), from, cmd.sender_id);
  }

  // Same as hand_to_download_task, but the upload task also receives the UDP session.
  asio::awaitable<void> hand_to_upload_task(SessionPtr session, FileHash hash, CommandPacket cmd, udp::endpoint from) {
    auto task = session->get_upload_task(hash);
    if (!task) co_return;
    Bytes record(cmd.record.begin(), cmd.record.end());
    auto udp_session = session->get_udp_session();
    co_await task->process_cmd(cmd.cmd, std::move(record), from, cmd.sender_id, std::move(udp_session));
  }

  std::uint32_t local_addr_;
};

}  // namespace

// Each factory returns a fresh state object, so no state instance is shared between transitions.
std::shared_ptr<SessionState> make_init_state() { return std::make_shared<InitState>(); }
StatePtr make_cp_connect_state() { return std::make_shared<CpConnectState>(); }
StatePtr make_register_wait_state() { return std::make_shared<RegisterWaitState>(); }
StatePtr make_to_get_up_state() { return std::make_shared<ToGetUpState>(); }
StatePtr make_login_wait_state() { return std::make_shared<LoginWaitState>(); }

// Order matters: the generation is bumped first and the new task gets that value, so every task
// from an earlier login fails its generation check at its next tick.
StatePtr make_login_state(const SessionPtr& session) {
  std::uint64_t generation = session->begin_login_generation();
  asio::co_spawn(session->executor(), announcement_task(session, generation), asio::detached);
  // Snapshot that LoginState::update_state later compares against the current local IP.
  auto local = get_local_ip_as_u32();
  return std::make_shared<LoginState>(local ? *local : 0);
}



// Splits entries into batches of at most kMaxEntries, each with its own serial taken from serial
// and advanced in place. The last batch is always added, even when empty: 39 entries give a full
// batch and then an empty one.
std::vector<std::pair<std::uint32_t, std::vector<ShareEntry>>> plan_announcements(const std::vector<ShareEntry>& entries,
                                                                                    std::uint32_t& serial) {
  std::vector<std::pair<std::uint32_t, std::vector<ShareEntry>>> out;
  std::vector<ShareEntry> batch;
  for (const auto& e : entries) {
    batch.push_back(e);
    if (batch.size() == UpdateFileToSpV3Head::kMaxEntries) {
      out.emplace_back(serial++, std::move(batch));
      batch.clear();
    }
  }
  out.emplace_back(serial++, std::move(batch));
  return out;
}

}  // namespace fluxa::net
