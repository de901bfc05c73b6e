#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "config/config.hpp"
#include "net/frame.hpp"
#include "net/session_states.hpp"
#include "support/net_node.hpp"
#include "support/sandbox.hpp"

namespace fluxa::net {
namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using StatePtr = std::shared_ptr<SessionState>;

// A real session whose servers are a test node on loopback.
class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sb_.use_in_process();
    ::setenv("FLUXA_ROUTE_PROBE", "127.0.0.1:9", 1);
    config::Config c;
    c.p2s_server = c.p2p_tcp_server = c.p2p_udp_server = "127.0.0.1";
    c.p2p_udp_port = server_.port();
    // Starts unregistered, so user_id stays 0 until a registration reply is accepted.
    c.p2p_config.user_id = 0;
    auto path = sb_.root() / "config.json";
    test::write_file(path, config::to_compact_json(c));
    // The test stops here if the written config does not load back.
    ASSERT_TRUE(config::load_config_from(path).ok());
    // Two threads run io_ so spawned coroutines can finish while the test thread blocks on a
    // future. work_ keeps run() from returning while idle.
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    auto s = NetworkSession::create(io_.get_executor());
    ASSERT_TRUE(s.ok()) << s.error().message;
    session_ = *s;
  }
  void TearDown() override {
    // The session is released first. Resetting the guard and stopping the context then lets run()
    // return, so the joins end.
    session_.reset();
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  // The packet is a header carrying the sender id, then the record. The prefix is its first 6
  // bytes, as process_packet expects them apart.
  static std::pair<HeaderPrefix, Bytes> command_packet(const Bytes& record, std::uint64_t sender = 0) {
    TCMDHeader h;
    h.user_id = sender;
    Bytes p = encode(h);
    p.insert(p.end(), record.begin(), record.end());
    HeaderPrefix prefix;
    std::copy_n(p.begin(), 6, prefix.begin());
    return {prefix, p};
  }

  StatePtr feed(const StatePtr& state, const Bytes& record, const udp::endpoint& from) {
    auto [prefix, packet] = command_packet(record);
    // use_future turns the coroutine into a future, and get() blocks until the state returns. A
    // returned pointer equal to state means no transition.
    return asio::co_spawn(io_, state->process_packet(session_, prefix, packet, from), asio::use_future).get();
  }

  // The registration server is the node itself, since p2p_udp_port was set to its port.
  udp::endpoint registration() const { return server_.endpoint(); }

  test::Sandbox sb_;
  test::NetNode server_{9};
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::vector<std::thread> threads_;
  std::shared_ptr<NetworkSession> session_;
};

TEST_F(SessionTest, RegistrationReply) {
  auto state = make_register_wait_state();
  ServerResponseRegister reply;
  reply.user_id = 777;
  Bytes longer = encode(reply);
  longer.push_back(0);
  EXPECT_EQ(feed(state, longer, registration()), state);  // 13 bytes: the decoder's line, no move
  udp::endpoint stranger(asio::ip::make_address_v4("127.0.0.1"), 1);
  EXPECT_EQ(feed(state, encode(reply), stranger), state);  // not the registration server
  // Neither rejected reply changed the stored user id.
  EXPECT_EQ(session_->local_user_info()->user_id.load(), 0u);

  // The correct size from the registration server moves on and stores the id in both local user
  // info and server control.
  auto next = feed(state, encode(reply), registration());
  EXPECT_STREQ(next->name(), "ToGetUpState");
  EXPECT_EQ(session_->local_user_info()->user_id.load(), 777u);
  EXPECT_EQ(session_->server_control()->user_id.load(), 777u);
}

TEST_F(SessionTest, RelayAnswer) {
  auto state = make_to_get_up_state();
  ServerResponseDownServerAddrV3 r;
  r.result = 1;
  r.udp_proxy_addr = Ipv4Octets{{0xFF, 0xFF, 0xFF, 0xFF}};
  r.udp_proxy_port = 4000;
  r.default_sea_file_interval = 42;
  EXPECT_EQ(feed(state, encode(r), registration()), state);  // no relay named
  r.udp_proxy_addr = to_octets(asio::ip::make_address_v4("127.0.0.1"));
  r.result = 0;
  // A result other than 1 is also refused, even with a usable relay address.
  EXPECT_EQ(feed(state, encode(r), registration()), state);
  r.result = 1;
  // Only result 1 with a usable address moves on, storing the interval and handing the relay
  // endpoint to the UDP session.
  auto next = feed(state, encode(r), registration());
  EXPECT_STREQ(next->name(), "LoginWaitState");
  EXPECT_EQ(session_->server_control()->default_sea_file_interval.load(), 42u);
  EXPECT_EQ(session_->get_udp_session()->relay_server(),
            udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 4000));
}

TEST_F(SessionTest, LoginReplyOnlyFromTheRelay) {
  // The relay that the login state accepts replies from is read from server control, so it is set
  // before the state runs.
  session_->server_control()->udp_proxy_addr = address_to_held_octets(asio::ip::make_address_v4("127.0.0.1"));
  session_->server_control()->udp_proxy_port = 4000;
  udp::endpoint relay(asio::ip::make_address_v4("127.0.0.1"), 4000);
  auto state = make_login_wait_state();
  ServerResponseRegister stray;
  stray.user_id = 5;
  EXPECT_EQ(feed(state, encode(stray), relay), state);  // only logged
  ServerResponseLogin login;
  login.peer_addr = to_octets(asio::ip::make_address_v4("203.0.113.9"));
  login.peer_port = 5555;
  login.isp = 3;
  EXPECT_EQ(feed(state, encode(login), registration()), state);  // from the wrong server
  // The same reply from the relay moves to LoginState and copies address, port and isp into local
  // user info.
  auto next = feed(state, encode(login), relay);
  EXPECT_STREQ(next->name(), "LoginState");
  EXPECT_EQ(held_octets_to_address(session_->local_user_info()->peer_addr.load()).to_string(), "203.0.113.9");
  EXPECT_EQ(session_->local_user_info()->peer_port_udp.load(), 5555);
  EXPECT_EQ(session_->local_user_info()->isp.load(), 3);
}

TEST_F(SessionTest, AnnouncementBatches) {
  std::vector<ShareEntry> entries(45);
  std::uint32_t serial = 1;
  // Entries are split into batches of at most 39, and each batch takes the next serial. 45 entries
  // give 39 + 6 with serials 1 and 2.
  auto first = plan_announcements(entries, serial);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].first, 1u);
  EXPECT_EQ(first[0].second.size(), 39u);
  EXPECT_EQ(first[1].first, 2u);
  EXPECT_EQ(first[1].second.size(), 6u);
  // Serials continue across calls: 3 and 4.
  auto second = plan_announcements(entries, serial);
  EXPECT_EQ(second[0].first, 3u);
  EXPECT_EQ(second[1].first, 4u);
  auto none = plan_announcements({}, serial);
  ASSERT_EQ(none.size(), 1u);
  EXPECT_TRUE(none[0].second.empty());  // sends nothing, still uses serial 5
  // Serials 1 to 5 are used, so the counter now holds 6.
  EXPECT_EQ(serial, 6u);
}

// Counts what reaches the current state.
class ProbeState : public SessionState, public std::enable_shared_from_this<ProbeState> {
 public:
  const char* name() const override { return "ProbeState"; }
  asio::awaitable<StatePtr> process_packet(std::shared_ptr<NetworkSession>, HeaderPrefix, Bytes packet,
                                           udp::endpoint) override {
    // Records each packet's size and never changes state, so the test can see what got through.
    sizes.push_back(packet.size());
    co_return shared_from_this();
  }
  asio::awaitable<StatePtr> update_state(std::shared_ptr<NetworkSession>) override { co_return shared_from_this(); }
  std::vector<std::size_t> sizes;
};

TEST_F(SessionTest, PacketLengthChecks) {
  auto probe = std::make_shared<ProbeState>();
  // The running session may change its own state between reading and replacing it, so the swap is
  // retried up to 100 times.
  for (int i = 0; i < 100 && !session_->compare_and_replace_state(session_->state(), probe); ++i) {
  }
  ASSERT_EQ(session_->state(), probe);
  auto send_data = [&](std::size_t len) {
    Bytes packet(len, 0);
    // A first byte of 2 marks a data packet, as in the encoded TUDPDataHeaderResp.
    packet[0] = 2;
    Datagram d;
    ASSERT_TRUE(frame_data(packet, d).ok());
    Bytes bytes(d.bytes().begin(), d.bytes().end());
    asio::co_spawn(io_, session_->process_datagram(bytes, registration()), asio::use_future).get();
  };
  send_data(5);  // "data too short3"
  EXPECT_TRUE(probe->sizes.empty());
  // Six bytes is the shortest data packet that reaches the state, and it arrives whole.
  send_data(6);
  ASSERT_EQ(probe->sizes.size(), 1u);
  EXPECT_EQ(probe->sizes[0], 6u);
  // Bytes that were never encrypted fail decryption and are dropped before any state sees them.
  Bytes garbage(30, 0x41);
  asio::co_spawn(io_, session_->process_datagram(garbage, registration()), asio::use_future).get();
  EXPECT_EQ(probe->sizes.size(), 1u);  // "decrypt failed:"
}

TEST(FixedLengthText, UpToFirstZeroAndUtf8) {
  std::array<std::uint8_t, 255> field{};
  std::string s = "/d/视频.mp4";
  std::copy(s.begin(), s.end(), field.begin());
  // The text ends at the first zero and is kept as UTF-8.
  EXPECT_EQ(*fixed_length_bytes_to_string(field), s);
  field.fill('a');
  // With no zero in the field, all 255 bytes are taken.
  EXPECT_EQ(fixed_length_bytes_to_string(field)->size(), 255u);
  field[254] = 0xE6;  // a character cut at byte 255
  // Invalid UTF-8 gives an error rather than a cut string.
  EXPECT_FALSE(fixed_length_bytes_to_string(field).ok());
}

}  // namespace
}  // namespace fluxa::net
