/*
 * Tests the DNS wire codec and the resolver. dns::encode_query and dns::parse_reply are checked on
 * hand-built messages: the query layout, name validation, and replies that must be refused. A
 * reply is refused when its id, name or type differs, a record is cut, a compression pointer
 * loops, or the message is a query. resolve runs against a DnsStub on loopback to check both
 * address families, aliases, error texts, and a TCP retry after truncation. It also checks that a
 * forged answer is ignored and that the next server is tried when one is down or silent.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include <boost/asio/ip/udp.hpp>

#include "platform/dns_message.hpp"
#include "platform/resolve.hpp"
#include "support/dns_stub.hpp"

namespace fluxa::platform {
namespace {

namespace ip = boost::asio::ip;
using test::DnsStub;

// Sorting the texts makes comparisons independent of answer order.
std::vector<std::string> sorted_texts(const std::vector<ip::address>& addresses) {
  std::vector<std::string> out;
  for (const auto& a : addresses) out.push_back(a.to_string());
  std::sort(out.begin(), out.end());
  return out;
}

// A reply header for id 0x1234 and one question "a.test" type A, followed by `answers` records.
std::vector<std::uint8_t> reply_with(std::uint16_t answers, std::vector<std::uint8_t> records) {
  // A 12-byte header, then the question: the name as length-prefixed labels ending in 0, type A
  // and class IN. Only the low byte of the answer count is set, so at most 255.
  std::vector<std::uint8_t> m{0x12, 0x34, 0x81, 0x80, 0, 1, 0, static_cast<std::uint8_t>(answers), 0, 0, 0, 0,
                              1, 'a', 4, 't', 'e', 's', 't', 0, 0, 1, 0, 1};
  m.insert(m.end(), records.begin(), records.end());
  return m;
}

TEST(DnsMessage, QueryBytes) {
  // The trailing dot is dropped, letter case is kept, and type AAAA is 28.
  auto q = dns::encode_query(0xBEEF, "a.Test.", dns::kTypeAaaa);
  ASSERT_TRUE(q.ok());
  const std::vector<std::uint8_t> expected{0xBE, 0xEF, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0,
                                           1, 'a', 4, 'T', 'e', 's', 't', 0, 0, 28, 0, 1};
  EXPECT_EQ(*q, expected);
  // Refused names: empty, an empty label, a 64-byte label (over DNS's 63) and a 254-character
  // name.
  for (std::string bad : {std::string(), std::string("a..b"), std::string(64, 'x') + ".test", std::string(254, 'x')})
    EXPECT_FALSE(dns::encode_query(1, bad, dns::kTypeA).ok()) << bad;
}

TEST(DnsMessage, RepliesThatMustBeRejectedOrIgnored) {
  // The name 0xC0, 12 is a compression pointer to the question name at offset 12, followed by 4
  // bytes of address.
  const std::vector<std::uint8_t> a_record{0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 192, 0, 2, 1};
  // Names compare without regard to case, so "A.test" matches the question's "a.test".
  auto good = dns::parse_reply(reply_with(1, a_record), 0x1234, "A.test", dns::kTypeA);
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(sorted_texts(good->addresses), std::vector<std::string>{"192.0.2.1"});

  EXPECT_FALSE(dns::parse_reply(reply_with(1, a_record), 0x1235, "a.test", dns::kTypeA).ok()) << "other id";
  EXPECT_FALSE(dns::parse_reply(reply_with(1, a_record), 0x1234, "b.test", dns::kTypeA).ok()) << "other name";
  EXPECT_FALSE(dns::parse_reply(reply_with(1, a_record), 0x1234, "a.test", dns::kTypeAaaa).ok()) << "other type";
  auto cut = reply_with(1, a_record);
  cut.pop_back();
  EXPECT_FALSE(dns::parse_reply(cut, 0x1234, "a.test", dns::kTypeA).ok()) << "record cut short";
  // Offset 24 is where this record itself starts (12 header bytes + 12 question bytes), so the
  // name points to itself.
  const std::vector<std::uint8_t> self_pointer{0xC0, 24, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 192, 0, 2, 1};
  EXPECT_FALSE(dns::parse_reply(reply_with(1, self_pointer), 0x1234, "a.test", dns::kTypeA).ok()) << "pointer loop";
  auto query = dns::encode_query(0x1234, "a.test", dns::kTypeA);
  // A query has the reply flag clear and must not be taken as a reply.
  EXPECT_FALSE(dns::parse_reply(*query, 0x1234, "a.test", dns::kTypeA).ok()) << "a query is no reply";

  // Records of a name the query did not lead to are dropped; an alias is followed.
  std::vector<std::uint8_t> records{1, 'x', 0, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 10, 0, 0, 1,             // x. A
                                    0xC0, 12, 0, 5, 0, 1, 0, 0, 0, 60, 0, 3, 1, 'c', 0,               // a.test CNAME c.
                                    1, 'c', 0, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 192, 0, 2, 7};          // c. A
  // The A record of x. is dropped; only the CNAME for a.test and the A record of its target c.
  // count.
  auto aliased = dns::parse_reply(reply_with(3, records), 0x1234, "a.test", dns::kTypeA);
  ASSERT_TRUE(aliased.ok());
  EXPECT_EQ(sorted_texts(aliased->addresses), std::vector<std::string>{"192.0.2.7"});
}

TEST(Resolve, AddressesOfBothFamiliesThroughAliases) {
  DnsStub stub("server.fluxa.test");
  stub.add("server.fluxa.test", ip::make_address("::1"));
  stub.alias("www.fluxa.test", "server.fluxa.test");
  // The alias is also found when written in a different case.
  for (const char* name : {"server.fluxa.test", "WWW.fluxa.test"}) {
    auto r = resolve(name, {stub.server()});
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(sorted_texts(*r), (std::vector<std::string>{"127.0.0.1", "::1"})) << name;
  }
}

TEST(Resolve, ErrorsAreClear) {
  DnsStub stub("server.fluxa.test");
  auto missing = resolve("nothing.fluxa.test", {stub.server()});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "Domain name not found");

  DnsStub failing("server.fluxa.test", DnsStub::Mode::ServerFailure);
  auto failed = resolve("server.fluxa.test", {failing.server()});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message, "DNS server returned general failure");

  for (std::string bad : {"nonsense", "127.0.0.1:99999", "[::1]", "127.0.0.1:"}) {
    auto r = resolve("server.fluxa.test", {bad});
    ASSERT_FALSE(r.ok());
    // Each malformed resolver entry is reported with its exact text.
    EXPECT_EQ(r.error().message, "bad resolver list: " + bad);
  }
  EXPECT_FALSE(resolve("bad..name", {stub.server()}).ok());
}

TEST(Resolve, TruncatedAnswerIsAskedAgainOverTcp) {
  DnsStub stub("server.fluxa.test", DnsStub::Mode::TruncateUdp);
  auto r = resolve("server.fluxa.test", {stub.server()});
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(sorted_texts(*r), std::vector<std::string>{"127.0.0.1"});
  // The A and AAAA queries are both asked again over TCP.
  EXPECT_GE(stub.tcp_queries(), 2);  // A and AAAA
}

TEST(Resolve, ForgedAnswerIsIgnored) {
  DnsStub stub("server.fluxa.test", DnsStub::Mode::ForgedFirst);
  auto r = resolve("server.fluxa.test", {stub.server()});
  ASSERT_TRUE(r.ok()) << r.error().message;
  // Only the real answer counts; the forged one never shows in the result.
  EXPECT_EQ(sorted_texts(*r), std::vector<std::string>{"127.0.0.1"});
}

TEST(Resolve, NextServerWhenOneIsDownOrSilent) {
  DnsStub stub("server.fluxa.test");
  // A port nobody listens on answers with port-unreachable; a bound socket that never reads is silent.
  boost::asio::io_context io;
  // Bound but never read, this socket takes queries and stays silent.
  ip::udp::socket silent(io, ip::udp::endpoint(ip::address_v4::loopback(), 0));
  std::string silent_server = "127.0.0.1:" + std::to_string(silent.local_endpoint().port());
  std::uint16_t closed_port;
  {
    // The socket closes when the block ends, leaving a port with no listener.
    ip::udp::socket s(io, ip::udp::endpoint(ip::address_v4::loopback(), 0));
    closed_port = s.local_endpoint().port();
  }
  // Servers are tried in order: closed, silent, then the working stub, which the resolver must
  // still reach.
  auto r = resolve("server.fluxa.test", {"127.0.0.1:" + std::to_string(closed_port), silent_server, stub.server()});
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(sorted_texts(*r), std::vector<std::string>{"127.0.0.1"});

  // With only a silent server, the call ends in a timeout error.
  auto timed_out = resolve("server.fluxa.test", {silent_server});
  ASSERT_FALSE(timed_out.ok());
  EXPECT_EQ(timed_out.error().message, "Timeout while contacting DNS servers");
}

}  // namespace
}  // namespace fluxa::platform
