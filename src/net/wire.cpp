/*
 * Converts IPv4 addresses between Boost's address_v4 and the two wire forms, and formats addresses
 * and endpoints for logs. to_bytes yields network-order octets and to_uint a value whose high byte
 * is the first octet, matching Ipv4Octets and Ipv4Number.
 */
#include "net/wire.hpp"

namespace fluxa::net {

Ipv4Octets to_octets(const boost::asio::ip::address_v4& a) { return Ipv4Octets{a.to_bytes()}; }
Ipv4Number to_number(const boost::asio::ip::address_v4& a) { return Ipv4Number{a.to_uint()}; }
boost::asio::ip::address_v4 from_octets(const Ipv4Octets& a) { return boost::asio::ip::address_v4(a.octets); }
boost::asio::ip::address_v4 from_number(const Ipv4Number& a) { return boost::asio::ip::address_v4(a.value); }
std::string dotted(const Ipv4Octets& a) { return from_octets(a).to_string(); }
std::string endpoint_text(const boost::asio::ip::udp::endpoint& e) {
  return e.address().to_string() + ":" + std::to_string(e.port());
}

}  // namespace fluxa::net
