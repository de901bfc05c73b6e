#pragma once
// What this node knows about itself and what the servers told it. Every field of
// LocalUserInfo and ServerControl is an atomic of its own width; P2PServerInfo is copied out
// or replaced whole under its lock.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>

#include <boost/asio/ip/address.hpp>

#include "config/config.hpp"

namespace fluxa::net {

struct LocalUserInfo {
  std::atomic<std::uint32_t> size{0};
  std::atomic<std::uint64_t> user_id{0};
  std::atomic<std::uint8_t> peer_type{0};
  std::atomic<std::uint8_t> peer_nat{0};
  std::atomic<std::uint32_t> cdn_addr{0};
  std::atomic<std::uint8_t> isp{0};
  std::atomic<std::uint8_t> prov{0};
  // Number form at first (most significant byte = first octet); after the login reply the
  // octets as they arrived, in network order in memory.
  std::atomic<std::uint32_t> peer_addr{0};
  std::atomic<std::uint16_t> peer_port_udp{0};
  std::atomic<std::uint16_t> peer_port_tcp{0};
  std::atomic<std::uint32_t> local_addr{0};  // number form
  std::atomic<std::uint16_t> local_port_udp{0};
  std::atomic<std::uint16_t> local_port_tcp{0};
  std::atomic<std::uint16_t> sub_net_id{0};
};

struct ServerControl {
  std::atomic<std::uint16_t> connect_priority{0};
  std::atomic<std::uint16_t> login_type{1};
  std::atomic<std::uint16_t> up_connection_type{2};
  std::atomic<std::uint64_t> user_id{0};
  std::atomic<std::uint32_t> udp_proxy_addr{0};  // octets in network order in memory
  std::atomic<std::uint16_t> udp_proxy_port{0};
  std::atomic<std::uint32_t> tcp_proxy_addr{0};
  std::atomic<std::uint16_t> tcp_proxy_port{0};
  std::atomic<std::uint32_t> keep_alive_interval{180};
  std::atomic<std::uint32_t> max_upload_num_per_packet{64};
  std::atomic<std::uint32_t> default_sea_file_interval{180};
  std::atomic<std::uint32_t> min_sea_file_interval{1};
  std::atomic<std::uint16_t> upload_downloaded_interval{60};
  std::atomic<std::uint16_t> upload_downloading_interval{60};
  std::atomic<std::uint16_t> check_sp_alive_interval{0};
};

struct P2PServerInfo {
  std::int32_t time = 0;
  std::uint16_t mirror_port = 0;
  std::uint16_t p2p_use_udp_port = 0;
  std::uint16_t p2p_use_tcp_port = 0;
  std::string mirror_host;
  std::string p2p_use_host;
  std::string p2p_use_thost;
  boost::asio::ip::address cp_addr = boost::asio::ip::make_address("127.0.0.1");
  std::string p2s_host_url;

  static P2PServerInfo from_config(const config::Config& c);
};

// P2PServerInfo behind a reader-writer lock held only to copy or replace.
class SharedServerInfo {
 public:
  explicit SharedServerInfo(P2PServerInfo info) : info_(std::move(info)) {}
  P2PServerInfo get() const {
    std::shared_lock lock(mu_);
    return info_;
  }
  void set_cp_addr(const boost::asio::ip::address& a) {
    std::unique_lock lock(mu_);
    info_.cp_addr = a;
  }

 private:
  mutable std::shared_mutex mu_;
  P2PServerInfo info_;
};

std::string debug_form(const LocalUserInfo& u);
std::string debug_form(const ServerControl& c);
std::string debug_form(const P2PServerInfo& s);

// The four octets of an address held "as they arrived" (network order in memory).
boost::asio::ip::address_v4 held_octets_to_address(std::uint32_t held);
std::uint32_t address_to_held_octets(const boost::asio::ip::address_v4& a);

}  // namespace fluxa::net
