/*
 * Tests framing limits, the UDP send path and the platform datagram calls. The Frame test checks
 * datagram sizes and the errors for records that are too large or too small. UdpSession tests go
 * through NetNode pairs on loopback. They check that queued records carry the user id current when
 * sent and leave in order, and that each send operation builds its record. They also check that
 * data packets count toward the upload rate until its reset. The last test sends a batch with
 * platform::send_datagrams and collects it with receive_waiting.
 */
#include <gtest/gtest.h>

#include <thread>

#include "net/encrypt.hpp"
#include "net/frame.hpp"
#include "platform/udp.hpp"
#include "support/net_node.hpp"

namespace fluxa::net {
namespace {

using test::NetNode;

TEST(Frame, CommandPacketSizes) {
  Bytes record = encode(ClientRequestRegister{});
  for (int i = 0; i < 50; ++i) {
    Datagram d;
    ASSERT_TRUE(frame_command(record, 5, d).ok());
    // 20 header bytes + 23 record bytes + the 5-byte prefix + 0..7 random bytes give 48..55.
    EXPECT_GE(d.bytes().size(), 48u);
    EXPECT_LE(d.bytes().size(), 55u);
  }
  Datagram d;
  // 1460 bytes is the largest record accepted; one more byte is refused.
  EXPECT_TRUE(frame_command(Bytes(1460, 1), 0, d).ok());
  EXPECT_EQ(frame_command(Bytes(1461, 1), 0, d).error().message, "send buffer too small");
  // A one-byte record is too small for both the command and the data framing.
  EXPECT_EQ(frame_command(Bytes(1, 1), 0, d).error().message, "data too small");
  EXPECT_EQ(frame_data(Bytes(1, 2), d).error().message, "data too small");
}

TEST(UdpSession, RecordQueuedBeforeRegistrationLeavesWithTheNewId) {
  test::NetNode receiver(9);
  boost::asio::io_context io;  // not running yet: the record waits in the queue
  auto me = std::make_shared<LocalUserInfo>();
  auto s = UdpSession::create(io.get_executor(), me, std::make_shared<SharedServerInfo>(P2PServerInfo{}),
                              std::make_shared<ServerControl>());
  ASSERT_TRUE(s.ok());
  boost::asio::ip::udp::endpoint to(boost::asio::ip::make_address_v4("127.0.0.1"), receiver.port());
  // send_cmd only queues the record here, because io is not running yet.
  ASSERT_TRUE((*s)->send_cmd(to, encode(ClientRequestRegister{})).ok());
  me->user_id = 31337;  // the register reply arrives before the sender runs
  // run_for bounds the sender's run to 2 seconds, so the join cannot hang.
  std::thread runner([&io] { io.run_for(std::chrono::seconds(2)); });
  auto p = receiver.receive();
  runner.join();
  ASSERT_TRUE(p);
  // The header carries the id set after queuing, so the id is read at send time, not at queue
  // time.
  EXPECT_EQ(p->header.user_id, 31337u);
}

// Two sessions on loopback: one sends, the other receives what a peer would.
class UdpSessionPair : public ::testing::Test {
 protected:
  NetNode a{9};
  NetNode b{9};
  boost::asio::ip::udp::endpoint b_addr{boost::asio::ip::make_address_v4("127.0.0.1"), b.port()};
};

TEST_F(UdpSessionPair, RecordsLeaveInOrderWithTheUserIdOfSendingTime) {
  // A node's local and peer UDP ports both equal the port it is bound to.
  EXPECT_EQ(a.me().local_port_udp.load(), a.port());
  EXPECT_EQ(a.me().peer_port_udp.load(), a.port());
  a.me().user_id = 4242;
  // Five records with echo 0..4 are sent; b must receive them in that order, each from a's port.
  for (std::uint8_t i = 0; i < 5; ++i) {
    Client2ClientReqCheckSumId r;
    r.echo = i;
    ASSERT_TRUE(a.session().send_cmd(b_addr, encode(r)).ok());
  }
  for (std::uint8_t i = 0; i < 5; ++i) {
    auto p = b.receive();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->header.user_id, 4242u);
    auto rec = from_bytes_to_struct<Client2ClientReqCheckSumId>(p->record);
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->echo, i);
    EXPECT_EQ(p->from.port(), a.port());
  }
}

TEST_F(UdpSessionPair, SendOperationsBuildTheirRecords) {
  a.me().user_id = 7;
  FileHash hash{};
  hash[0] = 0xAB;
  // The held form of an address is what the send operations and server control take.
  std::uint32_t b_held = address_to_held_octets(boost::asio::ip::make_address_v4("127.0.0.1"));
  // The handshake record carries the hash, the size and a's current user id.
  ASSERT_TRUE(a.session().send_cmd_handshake(hash, 5000, b_held, b.port()).ok());
  auto hs = b.receive_command(Command::Client2ClientReqCheckSumId);
  ASSERT_TRUE(hs);
  auto rec = from_bytes_to_struct<Client2ClientReqCheckSumId>(hs->record);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->file_hash, hash);
  EXPECT_EQ(rec->file_size, 5000u);
  EXPECT_EQ(rec->user_id, 7u);

  ASSERT_TRUE(a.session().send_version(hash, b_held, b.port(), Command::Client2ClientRspSendVer).ok());
  auto ver = b.receive_command(Command::Client2ClientRspSendVer);
  ASSERT_TRUE(ver);
  auto v = from_bytes_to_struct<P2PSwapVersion>(ver->record);
  ASSERT_TRUE(v);
  // send_version fills the echo address and port with the endpoint it sends to.
  EXPECT_EQ(dotted(v->echo_addr), "127.0.0.1");
  EXPECT_EQ(v->echo_port, b.port());

  // The relay is b: announcements and call-me requests go there.
  a.control().udp_proxy_addr = b_held;
  a.control().udp_proxy_port = b.port();
  EXPECT_TRUE(a.session().send_cmd_upload_file(1, {}).ok());  // nothing sent
  // 40 entries exceed the 39 that fit one record, so nothing is sent.
  EXPECT_EQ(a.session().send_cmd_upload_file(1, std::vector<ShareEntry>(40)).error().message,
            "send_cmd_upload_file too large");
  ASSERT_TRUE(a.session().send_cmd_upload_file(3, std::vector<ShareEntry>(39)).ok());
  auto share = b.receive_command(Command::ClientRequestUpdateFileToSpV3);
  ASSERT_TRUE(share);
  // 39 entries make the 992-byte record seen in the records tests, and the first argument lands in
  // head.serial.
  EXPECT_EQ(share->record.size(), 992u);
  EXPECT_EQ(parse_update_file(share->record)->head.serial, 3u);

  // An empty user list succeeds without sending, so the next command received is the one-user
  // record of 61 bytes.
  EXPECT_TRUE(a.session().send_cmd_transfer_callme({}, hash, 1).ok());
  ASSERT_TRUE(a.session().send_cmd_transfer_callme(std::vector<TCallUser>(1), hash, 1).ok());
  auto call = b.receive_command(Command::ClientRequestTransferCallMe);
  ASSERT_TRUE(call);
  EXPECT_EQ(call->record.size(), 61u);
}

TEST_F(UdpSessionPair, DataPacketsCountAsUploadUntilTheNextTick) {
  FileHash hash{};
  Bytes block(1024, 0x5A);
  a.session().send_upload_read_data(b_addr, hash, 77, block);
  auto p = b.receive();
  ASSERT_TRUE(p);
  // The data packet is the 36-byte header and the 1024-byte block, followed by between 5 and 19
  // further bytes.
  ASSERT_GE(p->data_packet.size(), 36u + 1024 + 4 + 1);
  ASSERT_LE(p->data_packet.size(), 36u + 1024 + 4 + 15);
  auto h = from_bytes_to_struct<TUDPDataHeaderResp>(ByteSpan(p->data_packet).first(36));
  ASSERT_TRUE(h);
  EXPECT_EQ(h->block_index, 77u);
  EXPECT_EQ(h->data_length, 1024u);
  // The header's crc equals the checksum of the data packet from byte 5 onward.
  EXPECT_EQ(h->crc, crc32c(ByteSpan(p->data_packet).subspan(5)));
  EXPECT_TRUE(std::equal(block.begin(), block.end(), p->data_packet.begin() + 36));
  // The counter is reset every second: wait for the reset rather than for a time.
  std::uint64_t counted = a.session().speed_limit()->current_upload_rate.load();
  // The per-second reset races the test, so either the send was counted (at least the packet size
  // plus 5) or the counter was already cleared.
  bool was_counted_or_already_reset = counted == 0 || counted >= p->data_packet.size() + 5;
  EXPECT_TRUE(was_counted_or_already_reset);
  // Polls for up to about 3 seconds until the counter resets.
  for (int i = 0; i < 300 && a.session().speed_limit()->current_upload_rate.load() != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(a.session().speed_limit()->current_upload_rate.load(), 0u);
}

TEST_F(UdpSessionPair, BlocksSentTogetherArriveAsSeparateDataPacketsInOrder) {
  FileHash hash{};
  hash[0] = 9;
  std::vector<Bytes> blocks;
  std::vector<UdpSession::UploadBlock> batch;
  // Sixteen blocks are each filled with their own index, and the last is only 100 bytes. This lets
  // order and length both be checked.
  for (std::uint32_t i = 0; i < 16; ++i) blocks.push_back(Bytes(i == 15 ? 100 : 1024, static_cast<std::uint8_t>(i)));
  for (std::uint32_t i = 0; i < 16; ++i) batch.push_back({1000 + i, blocks[i]});
  a.session().send_upload_read_data(b_addr, hash, batch);
  // Each block arrives as its own data packet, in order, with its own index, hash and length.
  for (std::uint32_t i = 0; i < 16; ++i) {
    auto p = b.receive();
    ASSERT_TRUE(p) << i;
    auto h = from_bytes_to_struct<TUDPDataHeaderResp>(ByteSpan(p->data_packet).first(36));
    ASSERT_TRUE(h);
    EXPECT_EQ(h->block_index, 1000 + i);
    EXPECT_EQ(h->file_hash, hash);
    EXPECT_EQ(h->data_length, blocks[i].size());
    EXPECT_TRUE(std::equal(blocks[i].begin(), blocks[i].end(), p->data_packet.begin() + 36));
  }
}

TEST(PlatformUdp, WaitingDatagramsAreTakenInOneGoUpToTheBuffersGiven) {
  boost::asio::io_context io;
  using udp = boost::asio::ip::udp;
  // Both sockets bind loopback on ports chosen by the system.
  udp::socket rx(io, udp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  udp::socket tx(io, udp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  std::vector<Bytes> sent;
  std::vector<std::span<const std::uint8_t>> views;
  // 20 datagrams of lengths 10..29, each filled with its index, so order and boundaries can be
  // checked.
  for (std::size_t i = 0; i < 20; ++i) sent.push_back(Bytes(10 + i, static_cast<std::uint8_t>(i)));
  for (const auto& d : sent) views.emplace_back(d);
  ASSERT_TRUE(platform::send_datagrams(tx, views, rx.local_endpoint()).ok());

  // Only 16 buffers of 64 bytes are given, fewer than the 20 sent, so one call returns at most 16.
  std::vector<Bytes> storage(16, Bytes(64));
  std::vector<std::span<std::uint8_t>> buffers(storage.begin(), storage.end());
  std::vector<platform::ReceivedDatagram> got(16);
  std::size_t n = 0;
  for (int i = 0; i < 100 && n == 0; ++i) {  // loopback delivery is immediate, but not synchronous
    n = platform::receive_waiting(rx, buffers, got);
    if (n == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::vector<Bytes> received;
  auto take = [&](std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      EXPECT_EQ(got[i].from, tx.local_endpoint());
      // got[i].size says how much of storage[i] the datagram filled.
      received.emplace_back(storage[i].begin(), storage[i].begin() + static_cast<std::ptrdiff_t>(got[i].size));
    }
  };
  EXPECT_LE(n, 16u);
  take(n);
  // Calls again until all 20 are collected or a call finds nothing waiting.
  while (received.size() < sent.size()) {
    std::size_t more = platform::receive_waiting(rx, buffers, got);
    if (more == 0) break;
    take(more);
  }
  // All datagrams arrive in send order with their boundaries kept.
  EXPECT_EQ(received, sent);
  EXPECT_EQ(platform::receive_waiting(rx, buffers, got), 0u);  // nothing waiting: no wait either
}

}  // namespace
}  // namespace fluxa::net
