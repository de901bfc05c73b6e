#pragma once
// The one process-wide object of the peer network: what the node knows about itself and the
// servers, the UDP command channel, the server-session state, and the task tables.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "net/node_info.hpp"
#include "net/udp_session.hpp"
#include "transfer/upload_task.hpp"
#include "util/result.hpp"
#include "util/sharded_map.hpp"

namespace fluxa::transfer {
class DownloadTask;
}

namespace fluxa::net {

struct FileHashHash {
  std::size_t operator()(const FileHash& h) const {
    std::size_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | h[i];
    return v;
  }
};

class NetworkSession;
using HeaderPrefix = std::array<std::uint8_t, 6>;

// A server-session state. States hold no mutable data; each call completes with the state
// that is to be current afterwards.
class SessionState {
 public:
  virtual ~SessionState() = default;
  virtual const char* name() const = 0;
  virtual boost::asio::awaitable<std::shared_ptr<SessionState>> process_packet(std::shared_ptr<NetworkSession> session,
                                                                             HeaderPrefix prefix, Bytes packet,
                                                                             boost::asio::ip::udp::endpoint from) = 0;
  virtual boost::asio::awaitable<std::shared_ptr<SessionState>> update_state(std::shared_ptr<NetworkSession> session) = 0;
};

class NetworkSession : public std::enable_shared_from_this<NetworkSession> {
 public:
  using udp = boost::asio::ip::udp;
  using DownloadTable = ShardedMap<FileHash, std::shared_ptr<transfer::DownloadTask>, FileHashHash>;
  using UploadTable = ShardedMap<FileHash, std::shared_ptr<transfer::UploadTask>, FileHashHash>;
  using TaskIndex = ShardedMap<std::uint32_t, FileHash>;

  // Builds the records from the configuration, binds the UDP socket and starts the periodic
  // task and the receive loop.
  static Result<std::shared_ptr<NetworkSession>> create(const boost::asio::any_io_executor& ex);

  std::shared_ptr<SessionState> state() const;
  // Replaces `expected` by `next` unless another path replaced it meanwhile.
  bool compare_and_replace_state(const std::shared_ptr<SessionState>& expected, std::shared_ptr<SessionState> next);

  std::shared_ptr<UdpSession> get_udp_session() const { return udp_session_; }
  const std::shared_ptr<SharedServerInfo>& server_info() const { return server_info_; }
  const std::shared_ptr<ServerControl>& server_control() const { return server_control_; }
  const std::shared_ptr<LocalUserInfo>& local_user_info() const { return local_user_info_; }
  const boost::asio::any_io_executor& executor() const { return executor_; }

  std::vector<boost::asio::ip::address> udp_server_addrs() const;
  void set_udp_server_addrs(std::vector<boost::asio::ip::address> a);
  void set_tcp_server_addrs(std::vector<boost::asio::ip::address> a);

  std::shared_ptr<transfer::DownloadTask> get_download_task(const FileHash& h) const;
  std::shared_ptr<transfer::UploadTask> get_upload_task(const FileHash& h) const;
  void remove_download_task(const FileHash& h) { download_tasks.remove(h); }
  void remove_upload_task(const FileHash& h) { upload_tasks.remove(h); }

  void add_upload_task(std::uint32_t task_id, const FileHash& md5, const std::string& file_path, const std::string& url,
                       std::uint64_t file_size);
  void init_upload_tasks();
  boost::asio::awaitable<void> add_download_task(std::string url, std::string file_path);
  boost::asio::awaitable<void> init_download_tasks();
  // Finished downloads leave the download table and are shared from then on.
  void hand_over_finished_downloads();

  // Packet processing of one datagram as the receive loop hands it over.
  boost::asio::awaitable<void> process_datagram(Bytes datagram, udp::endpoint from);
  // One tick of the periodic task.
  boost::asio::awaitable<void> tick();

  // Each login starts one announcement task; an older one ends when a newer login starts.
  std::uint64_t begin_login_generation() { return ++login_generation_; }
  std::uint64_t login_generation() const { return login_generation_.load(); }

  DownloadTable download_tasks;
  UploadTable upload_tasks;
  TaskIndex task_index;

  NetworkSession(boost::asio::any_io_executor ex, std::shared_ptr<UdpSession> udp,
                 std::shared_ptr<SharedServerInfo> info, std::shared_ptr<ServerControl> control,
                 std::shared_ptr<LocalUserInfo> me);

 private:
  boost::asio::any_io_executor executor_;
  mutable std::shared_mutex state_mutex_;
  std::shared_ptr<SessionState> state_;
  std::shared_ptr<UdpSession> udp_session_;
  std::shared_ptr<SharedServerInfo> server_info_;
  std::shared_ptr<ServerControl> server_control_;
  std::shared_ptr<LocalUserInfo> local_user_info_;
  mutable std::shared_mutex addrs_mutex_;
  std::vector<boost::asio::ip::address> udp_server_addrs_;
  std::vector<boost::asio::ip::address> tcp_server_addrs_;
  std::atomic<std::uint64_t> login_generation_{0};
};

// The address the system would use toward the route probe (FLUXA_ROUTE_PROBE, default
// 8.8.8.8:80); a UDP connect sends nothing.
Result<boost::asio::ip::address> get_local_ip();
// The same as a number, first octet most significant; IPv6 is an error.
Result<std::uint32_t> get_local_ip_as_u32();
// A fixed 255-byte record field as text: the bytes up to the first zero, which must be UTF-8.
Result<std::string> fixed_length_bytes_to_string(std::span<const std::uint8_t> field);

}  // namespace fluxa::net
