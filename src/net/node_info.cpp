/*
 * Fills the server record from the configuration, renders the three node records as debug text,
 * and converts IPv4 addresses to and from the "held octets" integer form that keeps the wire order
 * of bytes in memory.
 */
#include "net/node_info.hpp"


#include <fmt/format.h>

#include "util/debug_form.hpp"

namespace fluxa::net {

P2PServerInfo P2PServerInfo::from_config(const config::Config& c) {
  P2PServerInfo s;
  s.mirror_port = c.p2s_port;
  s.p2p_use_udp_port = c.p2p_udp_port;
  s.p2p_use_tcp_port = c.p2p_tcp_port;
  s.mirror_host = c.p2s_server;
  s.p2p_use_host = c.p2p_udp_server;
  s.p2p_use_thost = c.p2p_tcp_server;
  return s;
}

// Each atomic is loaded on its own, so the text may mix values from different moments. The unary
// plus prints the 8-bit fields as numbers.
std::string debug_form(const LocalUserInfo& u) {
  return fmt::format(
      "LocalUserInfo {{ size: {}, user_id: {}, peer_type: {}, peer_nat: {}, cdn_addr: {}, isp: {}, prov: {}, "
      "peer_addr: {}, peer_port_udp: {}, peer_port_tcp: {}, local_addr: {}, local_port_udp: {}, local_port_tcp: {}, "
      "sub_net_id: {} }}",
      u.size.load(), u.user_id.load(), +u.peer_type.load(), +u.peer_nat.load(), u.cdn_addr.load(), +u.isp.load(),
      +u.prov.load(), u.peer_addr.load(), u.peer_port_udp.load(), u.peer_port_tcp.load(), u.local_addr.load(),
      u.local_port_udp.load(), u.local_port_tcp.load(), u.sub_net_id.load());
}

std::string debug_form(const ServerControl& c) {
  return fmt::format(
      "ServerControl {{ connect_priority: {}, login_type: {}, up_connection_type: {}, user_id: {}, udp_proxy_addr: {}, "
      "udp_proxy_port: {}, tcp_proxy_addr: {}, tcp_proxy_port: {}, keep_alive_interval: {}, "
      "max_upload_num_per_packet: {}, default_sea_file_interval: {}, min_sea_file_interval: {}, "
      "upload_downloaded_interval: {}, upload_downloading_interval: {}, check_sp_alive_interval: {} }}",
      c.connect_priority.load(), c.login_type.load(), c.up_connection_type.load(), c.user_id.load(),
      c.udp_proxy_addr.load(), c.udp_proxy_port.load(), c.tcp_proxy_addr.load(), c.tcp_proxy_port.load(),
      c.keep_alive_interval.load(), c.max_upload_num_per_packet.load(), c.default_sea_file_interval.load(),
      c.min_sea_file_interval.load(), c.upload_downloaded_interval.load(), c.upload_downloading_interval.load(),
      c.check_sp_alive_interval.load());
}

std::string debug_form(const P2PServerInfo& s) {
  // String fields go through `debug_quoted`, so empty and whitespace-bearing hosts stay visible.
  return fmt::format(
      "P2PServerInfo {{ time: {}, mirror_port: {}, p2p_use_udp_port: {}, p2p_use_tcp_port: {}, mirror_host: {}, "
      "p2p_use_host: {}, p2p_use_thost: {}, cp_addr: {}, p2s_host_url: {} }}",
      s.time, s.mirror_port, s.p2p_use_udp_port, s.p2p_use_tcp_port, debug_quoted(s.mirror_host),
      debug_quoted(s.p2p_use_host), debug_quoted(s.p2p_use_thost), s.cp_addr.to_string(), debug_quoted(s.p2s_host_url));
}

// "Held as they arrived": the value whose little-endian bytes are the octets in order.
boost::asio::ip::address_v4 held_octets_to_address(std::uint32_t held) {
  // The low byte becomes the first octet. For example, held 0x0100A8C0 gives 192.168.0.1.
  return boost::asio::ip::address_v4(boost::asio::ip::address_v4::bytes_type{
      static_cast<unsigned char>(held), static_cast<unsigned char>(held >> 8), static_cast<unsigned char>(held >> 16),
      static_cast<unsigned char>(held >> 24)});
}

std::uint32_t address_to_held_octets(const boost::asio::ip::address_v4& a) {
  auto b = a.to_bytes();
  return static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
         static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
}

}  // namespace fluxa::net
