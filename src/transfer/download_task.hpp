/*
 * Declares the per-file download object, which owns the piece store, the two peer maps and the
 * call-me channel. It is held by shared_ptr: its loops and peers reach it through weak references,
 * and its handlers call shared_from_this.
 */
#pragma once
// The live object behind one file being fetched from peers.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/udp.hpp>

#include "net/node_info.hpp"
#include "net/udp_session.hpp"
#include "query/query_response.hpp"
#include "storage/piece_manager.hpp"
#include "transfer/peer_udp.hpp"
#include "util/result.hpp"
#include "util/sharded_map.hpp"

namespace fluxa::transfer {

class DownloadTask : public std::enable_shared_from_this<DownloadTask> {
 public:
  // The number of records the call-me channel holds before add_transfer_callme has to wait.
  static constexpr std::size_t kCallMeCapacity = 200;
  // Records per relay send in call_me_loop.
  static constexpr std::size_t kCallMeBatch = 16;
  // The number of direct handshakes started per search reply; later records wait for their own
  // scheduling loop.
  static constexpr std::size_t kMaxHandshakesPerReply = 60;
  // Below this many peers, the supervision loop searches every second on top of the periodic
  // search.
  static constexpr std::size_t kEnoughPeers = 20;
  using CallMeQueue = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, net::TCallUser)>;
  using PeerMap = ShardedMap<std::uint64_t, std::shared_ptr<PeerUDP>>;

  // Creates the PieceManager (its failure is returned) and starts the three loops.
  static boost::asio::awaitable<Result<std::shared_ptr<DownloadTask>>> create(
      std::shared_ptr<net::LocalUserInfo> local_user, std::shared_ptr<net::ServerControl> server_control,
      std::shared_ptr<const query::QueryResponse> query, std::shared_ptr<net::UdpSession> udp_session,
      std::filesystem::path file_path, std::uint32_t task_id);

  bool is_finished() const { return piece_manager_->is_integrity_ok(); }
  std::vector<std::uint8_t> read(std::uint64_t offset, std::uint64_t len) const {
    return piece_manager_->read_data(offset, len);
  }
  // The file's mapping, for answers that send straight from it (verified ranges only).
  std::shared_ptr<const platform::FileMapping> mapping() const { return piece_manager_->mapping(); }
  bool add_peer(std::uint64_t user_id, std::shared_ptr<PeerUDP> peer);
  std::shared_ptr<PeerUDP> get_peer(std::uint64_t user_id) const;
  void del_peer(std::uint64_t user_id) { peers.remove(user_id); }
  // Counts whole blocks of 1024 bytes, so 3 completed blocks read as 3072.
  std::uint64_t get_downloaded_size() const { return std::uint64_t{piece_manager_->completed_blocks()} * 1024; }
  // Rounds the byte offset down to a block index, so 5000 gives block 4.
  void set_download_offset(std::uint64_t offset) { piece_manager_->set_start_block_index(offset / 1024); }
  void send_peer_info_request_udp_v4();
  boost::asio::awaitable<void> add_transfer_callme(net::TCallUser user);
  void on_resp_peer_info_udp_v4(const std::vector<net::PeerRecord>& records);
  boost::asio::awaitable<void> process_cmd(net::Command cmd, Bytes record, boost::asio::ip::udp::endpoint from,
                                           std::uint64_t sender_user_id);
  void process_data(ByteSpan datagram, const boost::asio::ip::udp::endpoint& from);

  // Whether every piece holding a byte of [start, start + len) has passed its check; pieces
  // not yet marked are checked from the file first.
  boost::asio::awaitable<bool> verify_range(std::uint64_t start, std::uint64_t len);

  // Pause: no searches, and every peer is let go.
  void pause();
  // Only clears the flag. Peers dropped by pause are not restored; new ones come from later
  // searches.
  void resume() { paused.store(false); }

  const query::QueryResponse& query() const { return *query_; }
  std::shared_ptr<const query::QueryResponse> query_ptr() const { return query_; }
  const std::filesystem::path& file_path() const { return file_path_; }
  std::uint32_t task_id() const { return task_id_; }
  const std::shared_ptr<storage::PieceManager>& piece_manager() const { return piece_manager_; }
  const std::shared_ptr<net::UdpSession>& udp_session() const { return udp_session_; }
  const std::shared_ptr<net::LocalUserInfo>& local_user() const { return local_user_; }
  const std::shared_ptr<net::ServerControl>& server_control() const { return server_control_; }
  std::chrono::steady_clock::time_point created_at() const { return created_at_; }
  const std::shared_ptr<CallMeQueue>& call_me_queue() const { return call_me_tx_; }

  // Peers whose data process_data accepts and whose number the supervision loop counts.
  PeerMap peers;
  // Peers that first reached us with a version message; pause does not clear this map.
  PeerMap incoming_peers;
  // Starts at 1 and is sent, cut to 8 bits, in each search request.
  std::atomic<std::uint64_t> search_count{1};
  // Bytes downloaded during the last second, written by the supervision loop.
  std::atomic<std::uint64_t> download_speed{0};
  // Checked by both search loops before each search.
  std::atomic<bool> paused{false};

  // Public so that make_shared can use it. A task built this way runs none of the loops that
  // create starts.
  DownloadTask(std::shared_ptr<net::LocalUserInfo> local_user, std::shared_ptr<net::ServerControl> server_control,
               std::shared_ptr<const query::QueryResponse> query, std::shared_ptr<net::UdpSession> udp_session,
               std::filesystem::path file_path, std::uint32_t task_id, std::shared_ptr<CallMeQueue> call_me,
               std::shared_ptr<storage::PieceManager> piece_manager);

 private:
  void apply_version(PeerUDP& peer, const net::P2PSwapVersion& v, const boost::asio::ip::udp::endpoint& from);

  std::filesystem::path file_path_;
  std::chrono::steady_clock::time_point created_at_;
  std::shared_ptr<net::LocalUserInfo> local_user_;
  std::shared_ptr<const query::QueryResponse> query_;
  std::shared_ptr<storage::PieceManager> piece_manager_;
  std::shared_ptr<net::UdpSession> udp_session_;
  std::shared_ptr<net::ServerControl> server_control_;
  std::shared_ptr<CallMeQueue> call_me_tx_;
  std::uint32_t task_id_;
};

}  // namespace fluxa::transfer
