/*
 * Starts the tracker as a child process and drives it with NetNode peers over UDP. join performs
 * registration, relay-server query and login in that order, storing each answer's user id, proxy
 * address and observed address in the node, since later commands depend on them. The tests then
 * check that a file one node shares is found by another, that a searcher is not listed as a source
 * of its own search, that a call request reaches the holder, and that random datagrams leave the
 * tracker able to serve a new node.
 */
#include <gtest/gtest.h>

#include <random>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "net/records.hpp"
#include "support/net_node.hpp"
#include "support/process.hpp"
#include "support/sandbox.hpp"

namespace fluxa::test {
namespace {

using namespace fluxa::net;

class TrackerEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    // The interval of 5 is echoed in the relay-query answer, which join checks.
    tracker_ = std::make_unique<Process>(build_dir() / "fluxa-tracker",
                                         std::vector<std::string>{"--listen", "127.0.0.1:0", "--sea-file-interval", "5"},
                                         std::map<std::string, std::string>{}, sb_.root() / "tracker.log");
    auto line = tracker_->wait_for_line("listening on 127.0.0.1:");
    ASSERT_TRUE(line);
    port_ = port_from_line(*line);
  }

  // Registration, relay query and login, as the server session does them.
  void join(NetNode& n) {
    // Repeated like the engine repeats it: a datagram may be lost while the tracker is busy.
    std::optional<ReceivedPacket> reg;
    // At most 5 tries, each waiting 1 s for the answer.
    for (int attempt = 0; attempt < 5 && !reg; ++attempt) {
      ASSERT_TRUE(n.session().send_user_register().ok());
      reg = n.receive_command(Command::ServerResponseRegister, std::chrono::seconds(1));
    }
    ASSERT_TRUE(reg);
    auto r = from_bytes_to_struct<ServerResponseRegister>(reg->record);
    ASSERT_TRUE(r);
    ASSERT_NE(r->user_id, 0u);
    // Commands sent after registration carry this id.
    n.me().user_id = r->user_id;

    ASSERT_TRUE(n.session().send_query_up_info_v3().ok());
    auto up = n.receive_command(Command::ServerResponseDownServerAddrV3);
    ASSERT_TRUE(up);
    auto u = from_bytes_to_struct<ServerResponseDownServerAddrV3>(up->record);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->result, 1);
    EXPECT_EQ(u->default_sea_file_interval, 5);
    EXPECT_EQ(dotted(u->udp_proxy_addr), "127.0.0.1");
    EXPECT_EQ(u->udp_proxy_port, port_);
    // Stored in the node's control state for the session's later sends.
    n.control().udp_proxy_addr = address_to_held_octets(from_octets(u->udp_proxy_addr));
    n.control().udp_proxy_port = u->udp_proxy_port;

    ASSERT_TRUE(n.session().send_user_login_udp_v2().ok());
    auto login = n.receive_command(Command::ServerResponseLoginV2);
    ASSERT_TRUE(login);
    auto l = from_bytes_to_struct<ServerResponseLogin>(login->record);
    ASSERT_TRUE(l);
    EXPECT_EQ(dotted(l->peer_addr), "127.0.0.1");
    EXPECT_EQ(l->peer_port, n.port());
    // The address and port the tracker saw for this node.
    n.me().peer_addr = address_to_held_octets(from_octets(l->peer_addr));
    n.me().peer_port_udp = l->peer_port;
  }

  Sandbox sb_;
  std::unique_ptr<Process> tracker_;
  std::uint16_t port_ = 0;
};

TEST_F(TrackerEndToEnd, TwoNodesMeetThroughTheTracker) {
  NetNode a(port_), b(port_);
  join(a);
  join(b);
  // Two registrations must get distinct ids.
  ASSERT_NE(a.me().user_id.load(), b.me().user_id.load());

  FileHash hash{};
  hash.fill(0x3C);
  ShareEntry entry;
  entry.file_hash = hash;
  entry.file_size = 123456;
  // 17 is a serial that the acknowledgement must echo.
  ASSERT_TRUE(a.session().send_cmd_upload_file(17, {entry}).ok());
  auto ack = a.receive_command(Command::ServerResponseUpdateFileToSpV3);
  ASSERT_TRUE(ack);
  auto ackr = from_bytes_to_struct<ServerResponseUpdateFileToSp>(ack->record);
  ASSERT_TRUE(ackr);
  EXPECT_EQ(ackr->result, 1);
  EXPECT_EQ(ackr->serial, 17u);

  TSeaFileInfoV3 search;
  search.user_id = b.me().user_id;
  search.file_hash = hash;
  ASSERT_TRUE(b.session().send_cmd(b.session().relay_server(), encode(search)).ok());
  auto found = b.receive_command(Command::ServerResponseSeaFileP2PV4);
  ASSERT_TRUE(found);
  auto reply = parse_sea_file_reply(found->record);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->head.file_hash, hash);
  // a is the only node sharing the file, so it is the only source.
  EXPECT_EQ(reply->head.total_sources, 1u);
  ASSERT_EQ(reply->peers.size(), 1u);
  const PeerRecord& peer = reply->peers[0];
  EXPECT_EQ(static_cast<std::uint64_t>(peer.user_id), a.me().user_id.load());
  EXPECT_EQ(peer.peer_udp_port, a.port());
  EXPECT_EQ(peer.progress, 100);
  EXPECT_EQ(peer.capability & kCapabilityUdpV1, kCapabilityUdpV1);
  EXPECT_EQ(from_number(peer.local_ip).to_string(), "127.0.0.1");

  // The asker is never listed as a source of what it searches.
  TSeaFileInfoV3 own = search;
  // The same search, asked by a, which holds the file.
  own.user_id = a.me().user_id;
  ASSERT_TRUE(a.session().send_cmd(a.session().relay_server(), encode(own)).ok());
  auto none = a.receive_command(Command::ServerResponseSeaFileP2PV4);
  ASSERT_TRUE(none);
  EXPECT_TRUE(parse_sea_file_reply(none->record)->peers.empty());

  TCallUser callee;
  callee.user_id = static_cast<std::uint64_t>(peer.user_id);
  callee.addr = peer.peer_ip;
  callee.port = peer.peer_udp_port;
  // b asks the tracker to have a call it back for the file; a must receive b's address and port.
  ASSERT_TRUE(b.session().send_cmd_transfer_callme({callee}, hash, 123456).ok());
  auto call = a.receive_command(Command::ServerRequestCallMeV2);
  ASSERT_TRUE(call);
  auto c = from_bytes_to_struct<ServerRequestCallMeV2>(call->record);
  ASSERT_TRUE(c);
  EXPECT_EQ(dotted(c->requester_addr), "127.0.0.1");
  EXPECT_EQ(c->requester_port, b.port());
  EXPECT_EQ(c->file_hash, hash);
  EXPECT_EQ(c->echo, 0);
}

TEST_F(TrackerEndToEnd, SurvivesGarbage) {
  boost::asio::io_context io;
  boost::asio::ip::udp::socket raw(io, boost::asio::ip::udp::endpoint(boost::asio::ip::udp::v4(), 0));
  boost::asio::ip::udp::endpoint tracker(boost::asio::ip::make_address_v4("127.0.0.1"), port_);
  std::mt19937 gen(5);
  // 300 datagrams of 0 to 199 random bytes each.
  for (int i = 0; i < 300; ++i) {
    Bytes junk(gen() % 200);
    for (auto& x : junk) x = static_cast<std::uint8_t>(gen());
    raw.send_to(boost::asio::buffer(junk), tracker);
  }
  // Joining after the junk shows the tracker still answers.
  NetNode n(port_);
  join(n);
  EXPECT_TRUE(tracker_->running());
}

}  // namespace
}  // namespace fluxa::test
