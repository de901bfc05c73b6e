#pragma once
// One remote peer that a download fetches blocks from: hole-punch, request window, round trip.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>

#include "net/records.hpp"
#include "net/udp_session.hpp"
#include "transfer/reckon.hpp"
#include "transfer/request_blocks.hpp"

namespace fluxa::transfer {

class DownloadTask;

enum class PeerState : std::uint8_t { New = 0, Removed = 3, Connecting = 4, Answered = 5, Transferring = 6 };

struct StatPeerInfo {
  struct P2PSwapVersion {
    std::mutex mu;  // only for process_name
    std::array<std::uint8_t, 32> process_name{};
    std::atomic<std::uint32_t> major_ver{0};
    std::atomic<std::uint32_t> build_ver{0};
    void set_process_name(const std::array<std::uint8_t, 32>& name) {
      std::lock_guard lock(mu);
      process_name = name;
    }
  } version;
  std::uint64_t user_id = 0;
  std::uint32_t peer_ip = 0;   // octets as held
  std::uint32_t local_ip = 0;  // number form
  std::uint32_t sp_ip = 0;
  std::uint32_t progress = 0;
  std::uint8_t net_type = 0;
  std::atomic<std::uint32_t> echo_addr{0};
  std::atomic<std::uint32_t> echo_port{0};
  std::atomic<bool> is_same_lan{false};
  std::atomic<bool> is_handshake{false};
  std::atomic<std::uint8_t> location_isp{0};
  std::atomic<std::uint8_t> location_prov{0};
  net::PeerRecord record;  // the server's record as received
};

class PeerUDP : public std::enable_shared_from_this<PeerUDP> {
 public:
  static constexpr std::uint8_t kNetTypeNoDirectHandshake = 0x14;
  static constexpr std::uint64_t kNoDataLimitTicks = 180000;

  // Builds the peer and starts its scheduling, retry and watchdog loops.
  static std::shared_ptr<PeerUDP> create(const std::shared_ptr<DownloadTask>& task, const net::PeerRecord& record,
                                         std::shared_ptr<net::UdpSession> udp_session);
  // The loops of a peer built with make_shared, once it is ready to be driven.
  static void start_loops(const std::shared_ptr<PeerUDP>& peer);

  PeerUDP(std::weak_ptr<DownloadTask> task, const net::PeerRecord& record,
          std::shared_ptr<net::UdpSession> udp_session);

  std::uint64_t get_tick() const;
  std::uint32_t get_max_rto() const;
  std::vector<std::uint32_t> get_request_blocks();
  void send_cmd_get_data();
  void send_cmd_handshake();
  void send_cmd_traversal_handshake();
  void update_peer_info(const boost::asio::ip::udp::endpoint& source);
  void on_packet_get_data(std::uint32_t block_index, std::span<const std::uint8_t> block);
  void on_packet_traversal_reply(const net::Client2ClientRspSetSumId& reply);

  void set_state(PeerState s);
  PeerState get_state() const { return static_cast<PeerState>(state_.load()); }
  bool is_connecting() const { return is_connecting_.load(); }
  bool is_handshake() const { return info_.is_handshake.load(); }
  bool is_leecher() const { return info_.progress != 100; }
  std::uint32_t get_peer_ip() const { return peer_ip_.load(); }
  std::uint16_t get_peer_udp_port() const { return peer_udp_port_.load(); }
  boost::asio::ip::udp::endpoint get_peer_udp_ip_port() const;
  StatPeerInfo& info() { return info_; }
  Reckon& reckon() { return reckon_; }
  RequestBlocks& request_blocks() { return request_blocks_; }
  std::uint64_t last_data_tick() const { return last_data_tick_.load(); }

  // One tick of each loop (the loops call these with the peer locked from a weak reference).
  void schedule_tick();
  // False when the retry loop is done.
  bool retry_tick(int& attempts);

 private:
  std::weak_ptr<DownloadTask> task_;
  std::shared_ptr<net::UdpSession> udp_session_;
  StatPeerInfo info_;
  Reckon reckon_;
  std::atomic<std::uint64_t> last_data_tick_{0};
  std::atomic<std::uint32_t> peer_ip_{0};
  std::atomic<std::uint16_t> peer_udp_port_{0};
  RequestBlocks request_blocks_;
  std::atomic<bool> is_connecting_{false};
  std::atomic<std::uint8_t> state_{0};
};

}  // namespace fluxa::transfer
