/*
 * Creates the process-wide peer-network session and drives it with two detached coroutines: a
 * one-second tick and a UDP receive loop. The receive loop awaits one datagram, then takes any
 * others already waiting without suspending, and queues all of them. A separate consumer awaits
 * `process_datagram` for each datagram in turn, so datagrams are handled one at a time in arrival
 * order. Both packet handling and ticks ask the current `SessionState` for the next state and
 * install it by compare-and-replace, so a result computed from a state that was replaced meanwhile
 * is dropped. The download and upload tables are keyed by file hash and filled from the stored
 * task records, where a record's position serves as its task id.
 */
#include "net/network_session.hpp"

#include <chrono>
#include <cstdlib>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "config/config.hpp"
#include "config/task_store.hpp"
#include "net/encrypt.hpp"
#include "net/session_states.hpp"
#include "query/client.hpp"
#include "transfer/download_task.hpp"
#include "util/log.hpp"
#include "util/periodic.hpp"
#include "platform/md5.hpp"
#include "util/utf8.hpp"

namespace fluxa::net {
namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;

// The logger is looked up once, on the first call, and the same handle is returned afterwards.
auto logger() {
  static auto l = log::get("fluxa::task::p2p::network_session");
  return l;
}


using Incoming = std::pair<Bytes, udp::endpoint>;

// Each datagram is fully processed before the next pop, so no two `process_datagram` calls
// overlap. An empty item from `pop` ends the loop.
asio::awaitable<void> process_loop(std::shared_ptr<NetworkSession> session, std::shared_ptr<AsyncQueue<Incoming>> queue) {
  for (;;) {
    auto item = co_await queue->pop();
    if (!item) co_return;
    co_await session->process_datagram(std::move(item->first), item->second);
  }
}

// Drains the socket at once; processing follows one datagram at a time.
asio::awaitable<void> udp_listener(std::shared_ptr<NetworkSession> session) {
  // The consumer is spawned before the first receive, so the queue has a reader from the start.
  auto queue = std::make_shared<AsyncQueue<Incoming>>(session->executor());
  asio::co_spawn(session->executor(), process_loop(session, queue), asio::detached);
  auto udp_session = session->get_udp_session();
  constexpr std::size_t kBurst = 64;
  // `buf` serves the awaited receive. `burst_storage` is cut into 64 fixed 4096-byte slots that
  // are reused on every round.
  std::vector<std::uint8_t> buf(4096), burst_storage(kBurst * 4096);
  std::vector<std::span<std::uint8_t>> burst;
  for (std::size_t i = 0; i < kBurst; ++i) burst.emplace_back(burst_storage.data() + i * 4096, 4096);
  std::vector<platform::ReceivedDatagram> received(kBurst);
  for (;;) {
    auto got = co_await udp_session->recv_from(buf);
    // A failed receive is logged and retried at once, so the listener never ends on an error.
    if (!got) {
      logger()->error("Failed to receive data: {}", got.error().message);
      continue;
    }
    // Only the received length is copied out, so `buf` can be reused for the next receive.
    queue->push(Incoming{Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(got->first)), got->second});
    // Datagrams come in bursts (a window of 16 blocks): take what is already there in one go.
    std::size_t n = udp_session->try_recv_many(burst, received);
    // `n` datagrams landed in the first `n` slots. Each is copied out by its own size before the
    // next round overwrites the slots.
    for (std::size_t i = 0; i < n; ++i)
      queue->push(Incoming{Bytes(burst[i].begin(), burst[i].begin() + static_cast<std::ptrdiff_t>(received[i].size)),
                           received[i].from});
  }
}

// Each tick is awaited before the next wait begins, so two ticks never run at once.
asio::awaitable<void> periodic_task(std::shared_ptr<NetworkSession> session) {
  PeriodicTicks ticks(std::chrono::seconds(1));
  for (;;) {
    co_await ticks.next_tick();
    co_await session->tick();
  }
}

udp::endpoint route_probe() {
  const char* env = std::getenv("FLUXA_ROUTE_PROBE");
  std::string text = env != nullptr && *env != '\0' ? env : "8.8.8.8:80";
  auto colon = text.rfind(':');
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(text.substr(0, colon), ec);
  if (ec || colon == std::string::npos) return udp::endpoint(asio::ip::make_address("8.8.8.8"), 80);
  return udp::endpoint(addr, static_cast<std::uint16_t>(std::atoi(text.c_str() + colon + 1)));
}

}  // namespace

// Opens a throwaway socket on its own io_context and binds it to an ephemeral port. Connecting it
// lets the system choose the outgoing route, and the socket's local endpoint then reveals the
// source address. The first failing step's message becomes the error.
Result<asio::ip::address> get_local_ip() {
  asio::io_context io;
  udp::socket s(io);
  boost::system::error_code ec;
  udp::endpoint probe = route_probe();
  s.open(probe.protocol(), ec);
  if (!ec) s.bind(udp::endpoint(probe.protocol(), 0), ec);
  if (!ec) s.connect(probe, ec);  // picks a route; sends nothing
  if (ec) return make_error(ec.message());
  auto local = s.local_endpoint(ec);
  if (ec) return make_error(ec.message());
  return local.address();
}

Result<std::uint32_t> get_local_ip_as_u32() {
  auto ip = get_local_ip();
  if (!ip) return ip.error();
  if (!ip->is_v4()) return make_error("IPv6 is not supported for conversion to u32");
  return ip->to_v4().to_uint();
}

// The text ends at the first zero, or at the end of the field if it has none. For example, bytes
// 'a','b',0,'c' give "ab".
Result<std::string> fixed_length_bytes_to_string(std::span<const std::uint8_t> field) {
  auto end = std::find(field.begin(), field.end(), 0);
  std::span<const std::uint8_t> text(field.begin(), end);
  if (!is_valid_utf8(text)) return make_error("invalid utf-8");
  return std::string(text.begin(), text.end());
}

// A new session always starts in the init state.
NetworkSession::NetworkSession(asio::any_io_executor ex, std::shared_ptr<UdpSession> udp,
                               std::shared_ptr<SharedServerInfo> info, std::shared_ptr<ServerControl> control,
                               std::shared_ptr<LocalUserInfo> me)
    : executor_(std::move(ex)),
      state_(make_init_state()),
      udp_session_(std::move(udp)),
      server_info_(std::move(info)),
      server_control_(std::move(control)),
      local_user_info_(std::move(me)) {}

// The configured user id goes into both the server control and the local user record. The two
// loops are spawned last, each holding a shared pointer, so the session outlives the pointer
// returned here.
Result<std::shared_ptr<NetworkSession>> NetworkSession::create(const asio::any_io_executor& ex) {
  config::Config cfg = config::get_global_config();
  auto control = std::make_shared<ServerControl>();
  control->user_id = cfg.p2p_config.user_id;
  auto info = std::make_shared<SharedServerInfo>(P2PServerInfo::from_config(cfg));
  auto me = std::make_shared<LocalUserInfo>();
  me->user_id = cfg.p2p_config.user_id;
  logger()->debug("xxxx user id: {}", config::debug_form(cfg));
  logger()->debug("server control: {}", debug_form(*control));
  logger()->debug("server info: {}", debug_form(info->get()));

  // Without any route the node still serves what it already has: go on with no address.
  auto local = get_local_ip();
  // A failed lookup, and also an IPv6 result, leave both addresses at 0.
  if (!local) {
    logger()->warn("local address unknown, going on without one: {}", local.error().message);
  } else if (local->is_v4()) {
    // Both fields start as the same address in number form.
    me->local_addr = local->to_v4().to_uint();
    me->peer_addr = local->to_v4().to_uint();
  }

  auto udp = UdpSession::create(ex, me, info, control);
  if (!udp) return udp.error();
  auto session = std::make_shared<NetworkSession>(ex, *udp, info, control, me);
  asio::co_spawn(ex, periodic_task(session), asio::detached);
  asio::co_spawn(ex, udp_listener(session), asio::detached);
  return session;
}

// The pointer is copied under a shared lock, so callers keep a stable state even if it is replaced
// right after.
std::shared_ptr<SessionState> NetworkSession::state() const {
  std::shared_lock lock(state_mutex_);
  return state_;
}

bool NetworkSession::compare_and_replace_state(const std::shared_ptr<SessionState>& expected,
                                               std::shared_ptr<SessionState> next) {
  std::unique_lock lock(state_mutex_);
  // If another path replaced the state since `expected` was read, `next` is dropped and false is
  // returned.
  if (state_ != expected) return false;
  state_ = std::move(next);
  return true;
}

std::vector<asio::ip::address> NetworkSession::udp_server_addrs() const {
  std::shared_lock lock(addrs_mutex_);
  return udp_server_addrs_;
}

void NetworkSession::set_udp_server_addrs(std::vector<asio::ip::address> a) {
  std::unique_lock lock(addrs_mutex_);
  udp_server_addrs_ = std::move(a);
}

void NetworkSession::set_tcp_server_addrs(std::vector<asio::ip::address> a) {
  std::unique_lock lock(addrs_mutex_);
  tcp_server_addrs_ = std::move(a);
}

std::shared_ptr<transfer::DownloadTask> NetworkSession::get_download_task(const FileHash& h) const {
  return download_tasks.get(h).value_or(nullptr);
}

std::shared_ptr<transfer::UploadTask> NetworkSession::get_upload_task(const FileHash& h) const {
  return upload_tasks.get(h).value_or(nullptr);
}

asio::awaitable<void> NetworkSession::process_datagram(Bytes d, udp::endpoint from) {
  // `self` keeps the session alive across the awaits below.
  auto self = shared_from_this();
  logger()->trace("recv from: {},size: {}", endpoint_text(from), d.size());
  // The state is captured before any await. The later compare-and-replace then fails if a tick
  // changed the state meanwhile.
  auto current = state();
  if (!decrypt_data_v2(d)) {
    logger()->error("decrypt failed:{}", endpoint_text(from));
    co_return;
  }
  std::size_t n = d.size();
  if (n < 5) {
    logger()->error("data too short");
    co_return;
  }
  // Byte 4 gives how many bytes follow the first five before the header, so `p` is the header
  // offset. For example, d[4] = 10 gives p = 15 and requires at least 21 bytes in total.
  std::size_t p = std::size_t{d[4]} + 5;
  if (n < p) {
    logger()->error("data too short2");
    co_return;
  }
  if (n - p < 6) {
    logger()->error("data too short3");
    co_return;
  }
  HeaderPrefix prefix;
  std::copy_n(d.begin() + static_cast<std::ptrdiff_t>(p), 6, prefix.begin());
  // The payload starts at the header, so it still begins with the six prefix bytes copied above.
  Bytes payload(d.begin() + static_cast<std::ptrdiff_t>(p), d.end());
  auto next = co_await current->process_packet(self, prefix, std::move(payload), from);
  if (next != current && compare_and_replace_state(current, next)) logger()->debug("state changed");
}

asio::awaitable<void> NetworkSession::tick() {
  auto self = shared_from_this();
  auto current = state();
  auto next = co_await current->update_state(self);
  // The handover runs on every tick, whether or not the state changed or the replacement
  // succeeded.
  if (next != current) compare_and_replace_state(current, next);
  hand_over_finished_downloads();
}

// Collecting the details first and creating upload tasks after `extract_if` returns keeps the
// upload table out of the predicate. The index entry id→hash is left as it was and names the same
// hash the new upload entry uses.
void NetworkSession::hand_over_finished_downloads() {
  struct Finished {
    std::uint32_t id;
    FileHash hash;
    std::string path, url;
    std::uint64_t size;
  };
  std::vector<Finished> done;
  download_tasks.extract_if([&](const FileHash&, const std::shared_ptr<transfer::DownloadTask>& task) {
    if (!task->is_finished()) return false;
    logger()->debug("id: {}, task finished", task->task_id());
    (void)config::set_file_metadata_status(task->task_id(), config::TaskStatus::Finished);
    done.push_back({task->task_id(), task->query().full_hash, path_to_utf8(task->file_path()), task->query().download_url,
                    task->query().file_size});
    return true;
  });
  for (const auto& f : done) add_upload_task(f.id, f.hash, f.path, f.url, f.size);
}

namespace {

std::string query_debug_form(const query::QueryResponse& q) {
  // Only the length of `part_hash` is printed, not its bytes.
  return fmt::format("QueryResponse {{ download_url: {}, full_hash: {}, file_size: {}, file_time: {}, part_hash: <{} bytes>, "
                     "part_size: {} }}",
                     q.download_url, to_hex(q.full_hash), q.file_size, q.file_time, q.part_hash.size(), q.part_size);
}

}  // namespace

asio::awaitable<void> NetworkSession::add_download_task(std::string url, std::string file_path) {
  auto info = co_await query::query_info(url);
  if (!info) {
    logger()->debug("query info error");
    co_return;
  }
  logger()->debug("add_download_task file info: {}", query_debug_form(*info));
  // The task is stored as Downloading before the download task is built.
  auto id = config::add_task(file_path, info->download_url, info->full_hash, info->file_size,
                             config::TaskStatus::Downloading);
  if (!id) {
    logger()->debug("add task error");
    co_return;
  }
  auto q = std::make_shared<const query::QueryResponse>(std::move(*info));
  auto task = co_await transfer::DownloadTask::create(local_user_info_, server_control_, q, udp_session_,
                                                      path_from_utf8(file_path), *id);
  if (!task) {
    logger()->debug("create download task error: {}", task.error().message);
    co_return;
  }
  // A hash already in the table keeps its existing task, and the index is then left untouched.
  if (download_tasks.insert_if_absent(q->full_hash, *task)) task_index.insert_or_assign(*id, q->full_hash);
}

asio::awaitable<void> NetworkSession::init_download_tasks() {
  auto records = config::read_file_metadata();
  if (!records) {
    logger()->debug("download info error");
    co_return;
  }
  // A record's position in the metadata file is its task id. Each query is awaited in turn, so
  // records are restored one after another.
  for (std::uint32_t id = 0; id < records->size(); ++id) {
    const config::TaskMetadata& rec = (*records)[id];
    // Only Downloading and Paused records are restored here. Finished ones are left for
    // `init_upload_tasks`.
    if (rec.task_status != config::TaskStatus::Downloading && rec.task_status != config::TaskStatus::Paused) continue;
    logger()->debug("id:{},download info:{}", id, config::debug_form(rec));
    auto path = fixed_length_bytes_to_string(rec.file_name);
    if (!path) continue;
    if (!config::file_exists(path_from_utf8(*path))) {
      logger()->debug("file not exists");
      // A resumable record whose file is gone is marked Removed, so later starts skip it.
      if (config::set_file_metadata_status(id, config::TaskStatus::Removed)) logger()->debug("set file status removed");
      else logger()->debug("set file status removed error");
      continue;
    }
    auto url = fixed_length_bytes_to_string(rec.file_url);
    // An unreadable URL or a failed query skips the record silently and leaves its status as it
    // was.
    if (!url) continue;
    auto info = co_await query::query_info(*url);
    if (!info) continue;
    auto q = std::make_shared<const query::QueryResponse>(std::move(*info));
    auto task = co_await transfer::DownloadTask::create(local_user_info_, server_control_, q, udp_session_,
                                                        path_from_utf8(*path), id);
    if (!task) {
      logger()->debug("create download task error: {}", task.error().message);
      continue;
    }
    if (download_tasks.insert_if_absent(q->full_hash, *task)) task_index.insert_or_assign(id, q->full_hash);
  }
}

void NetworkSession::add_upload_task(std::uint32_t task_id, const FileHash& md5, const std::string& file_path,
                                     const std::string& url, std::uint64_t file_size) {
  auto task = transfer::UploadTask::create(executor_, task_id, md5, path_from_utf8(file_path), url, file_size, udp_session_);
  // A failed creation is dropped silently, and a hash already present keeps its existing task.
  if (!task) return;
  upload_tasks.insert_if_absent(md5, *task);
}

void NetworkSession::init_upload_tasks() {
  auto records = config::read_file_metadata();
  if (!records) {
    logger()->debug("upload info error");
    return;
  }
  for (std::uint32_t id = 0; id < records->size(); ++id) {
    const config::TaskMetadata& rec = (*records)[id];
    // Only Finished records whose file still exists become upload tasks. Unlike downloads, a
    // missing file leaves the status unchanged.
    if (rec.task_status != config::TaskStatus::Finished) continue;
    logger()->debug("id:{},upload info:{}", id, config::debug_form(rec));
    auto path = fixed_length_bytes_to_string(rec.file_name);
    if (!path) continue;
    if (!config::file_exists(path_from_utf8(*path))) {
      logger()->debug("file not exists");
      continue;
    }
    auto url = fixed_length_bytes_to_string(rec.file_url);
    if (!url) continue;
    auto task = transfer::UploadTask::create(executor_, id, rec.file_md5, path_from_utf8(*path), *url, rec.file_size,
                                            udp_session_);
    if (!task) continue;
    // The stored MD5 is the key, and the index is updated only when the insert took place.
    if (upload_tasks.insert_if_absent(rec.file_md5, *task)) task_index.insert_or_assign(id, rec.file_md5);
  }
}

}  // namespace fluxa::net
