/*
 * Drives a DownloadTask for a 200 KiB file of 0x42 bytes. It uses a local node (user 500) and a
 * relay node whose address is set in the server control data, so call-me requests to the relay can
 * be captured. The tests feed search replies, data packets and peer-to-peer version records
 * straight into the task. They then check which peers it keeps, what it counts as downloaded and
 * what it sends out.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "storage/geometry.hpp"
#include "support/net_node.hpp"
#include "support/sandbox.hpp"
#include "transfer/download_task.hpp"
#include "platform/md5.hpp"

namespace fluxa::transfer {
namespace {

namespace asio = boost::asio;
using namespace fluxa::net;

class DownloadTaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    content_.assign(200 * 1024, 0x42);
    auto q = std::make_shared<query::QueryResponse>();
    q->file_size = content_.size();
    q->full_hash = md5(content_);
    for (std::uint64_t off = 0; off < content_.size(); off += 65536) {
      // Part hashes use 65536-byte pieces, the size calc_block_size picks for a file of this size.
      auto d = md5(ByteSpan(content_).subspan(off, std::min<std::uint64_t>(65536, content_.size() - off)));
      q->part_hash.insert(q->part_hash.end(), d.begin(), d.end());
    }
    node_.me().user_id = 500;
    node_.control().udp_proxy_addr = address_to_held_octets(boost::asio::ip::make_address_v4("127.0.0.1"));
    node_.control().udp_proxy_port = relay_.port();
    // Aliasing constructors: me and control share ownership of the node's session while pointing
    // at its members, so they live as long as that session.
    auto me = std::shared_ptr<LocalUserInfo>(node_.session_ptr(), &node_.me());
    auto control = std::shared_ptr<ServerControl>(node_.session_ptr(), &node_.control());
    auto t = asio::co_spawn(node_.executor(),
                            DownloadTask::create(me, control, q, node_.session_ptr(), sb_.root() / "f.bin", 0),
                            asio::use_future)
                 .get();
    ASSERT_TRUE(t.ok()) << t.error().message;
    task_ = *t;
  }

  // Defaults to a full seeder on loopback with the UDP capability.
  static PeerRecord seeder(std::int64_t id, std::uint16_t port, std::uint8_t progress = 100) {
    PeerRecord p;
    p.user_id = id;
    p.peer_ip = to_octets(boost::asio::ip::make_address_v4("127.0.0.1"));
    p.peer_udp_port = port;
    p.progress = progress;
    p.capability = kCapabilityUdpV1;
    return p;
  }

  // data_length is set apart from the payload size so a test can make the two disagree.
  Bytes data_packet(std::uint64_t user, std::uint32_t block, std::uint16_t data_length, std::size_t payload) {
    TUDPDataHeaderResp h;
    h.user_id = user;
    h.block_index = block;
    h.data_length = data_length;
    Bytes p = encode(h);
    p.insert(p.end(), payload, 0x42);
    return p;
  }

  test::Sandbox sb_;
  test::NetNode node_{9};
  test::NetNode relay_{9};
  Bytes content_;
  std::shared_ptr<DownloadTask> task_;
};

TEST_F(DownloadTaskTest, SearchReplyFilters) {
  std::vector<PeerRecord> leechers{seeder(1, 1000, 50), seeder(2, 1001, 99)};
  // No peer below 100 progress is kept, while the search count still reaches at least 2.
  task_->on_resp_peer_info_udp_v4(leechers);
  EXPECT_EQ(task_->peers.size(), 0u);
  EXPECT_GE(task_->search_count.load(), 2u);

  std::vector<PeerRecord> mixed{seeder(500, 1002),  // this node
                                seeder(3, 0),       // no port
                                seeder(4, 1004), seeder(4, 1005)};
  mixed[3].capability = 0;  // no UDP capability
  mixed.push_back(seeder(5, 1006));
  mixed.push_back(seeder(5, 1007));  // same user id again: the first stays
  task_->on_resp_peer_info_udp_v4(mixed);
  // The peers left are user 4 from port 1004 and the first user 5 record, from port 1006.
  EXPECT_EQ(task_->peers.size(), 2u);
  EXPECT_EQ(task_->get_peer(5)->get_peer_udp_port(), 1006);
  EXPECT_FALSE(task_->get_peer(500));
}

TEST_F(DownloadTaskTest, SeventySeedersSixtyHandshakes) {
  std::vector<PeerRecord> many;
  for (int i = 0; i < 70; ++i) many.push_back(seeder(1000 + i, static_cast<std::uint16_t>(20000 + i)));
  task_->on_resp_peer_info_udp_v4(many);
  EXPECT_EQ(task_->peers.size(), 70u);
  // The new peers' own loops also send call-me batches (16 at most); the reply's list is the
  // one with more users than a batch holds.
  auto callme = relay_.receive_command(Command::ClientRequestTransferCallMe);
  // Each call-me record is a 47-byte fixed part plus 14 bytes per user, so any record with 16
  // users or fewer is a loop's batch and is skipped.
  while (callme && callme->record.size() <= 47u + 14 * 16)
    callme = relay_.receive_command(Command::ClientRequestTransferCallMe);
  ASSERT_TRUE(callme);
  // The reply's list carries 60 of the 70 new users.
  EXPECT_EQ(callme->record.size(), 47u + 14 * 60);
}

TEST_F(DownloadTaskTest, ProcessDataLengths) {
  std::vector<PeerRecord> one{seeder(9, 4000)};
  task_->on_resp_peer_info_udp_v4(one);
  boost::asio::ip::udp::endpoint from(boost::asio::ip::make_address_v4("127.0.0.1"), 4000);
  // A length of 1025 claims more than a 1024-byte block, so the packet is dropped.
  task_->process_data(data_packet(9, 0, 1025, 1025), from);
  // The payload is 24 bytes short of the claimed 1024, so it is dropped.
  task_->process_data(data_packet(9, 1, 1024, 1000), from);
  EXPECT_EQ(task_->get_downloaded_size(), 0u);
  task_->process_data(data_packet(77, 2, 1024, 1024), from);  // not a known peer
  EXPECT_EQ(task_->get_downloaded_size(), 0u);
  task_->process_data(data_packet(9, 3, 100, 100), from);
  // A valid short block still counts as a full 1024 bytes toward the downloaded size.
  EXPECT_EQ(task_->get_downloaded_size(), 1024u);
  EXPECT_EQ(task_->piece_manager()->get_block_state(3), storage::BlockState::Downloaded);
  task_->set_download_offset(5000);
  // 5000 / 1024 puts the offset in block 4, whose piece starts at block 0.
  EXPECT_EQ(task_->piece_manager()->start_block_index(), 0u);  // piece start of block 4
}

TEST_F(DownloadTaskTest, VersionRecords) {
  P2PSwapVersion v;
  v.cmd = to_u16(Command::Client2ClientReqSendVer);
  v.user_id = 31;
  v.file_hash = task_->query().full_hash;
  test::NetNode stranger(9);
  auto run = [&](Command cmd, Bytes rec) {
    asio::co_spawn(node_.executor(), task_->process_cmd(cmd, rec, stranger.endpoint(), 31), asio::use_future).get();
  };
  // A version request from an unknown endpoint carrying this file's hash registers user 31 as an
  // incoming peer and as a peer, and a response is sent back.
  run(Command::Client2ClientReqSendVer, encode(v));
  EXPECT_TRUE(task_->incoming_peers.get(31));
  EXPECT_TRUE(task_->get_peer(31));
  auto answer = stranger.receive_command(Command::Client2ClientRspSendVer);
  ASSERT_TRUE(answer);

  v.cmd = to_u16(Command::Client2ClientRspSendVer);
  run(Command::Client2ClientRspSendVer, encode(v));
  // A version response gets no answer.
  EXPECT_FALSE(stranger.receive_command(Command::Client2ClientRspSendVer, std::chrono::milliseconds(300)));
  Bytes short_rec = encode(v);
  short_rec.pop_back();
  v.user_id = 32;
  // A record one byte short is ignored, so no peer 32 is added.
  run(Command::Client2ClientReqSendVer, short_rec);
  EXPECT_FALSE(task_->get_peer(32));
}

TEST_F(DownloadTaskTest, CallMeRecordsGoOutInBatches) {
  // Handed over from one activity, well inside the 20 ms the batcher waits (even when slowed
  // down by a sanitizer).
  auto add = [&](std::uint64_t first, std::uint64_t count) {
    auto task = task_;
    auto hand_over = [task, first, count]() -> asio::awaitable<void> {
      for (std::uint64_t id = first; id < first + count; ++id) {
        TCallUser u;
        u.user_id = id;
        co_await task->add_transfer_callme(u);
      }
    };
    asio::co_spawn(node_.executor(), hand_over(), asio::use_future).get();
  };
  // Sixteen users fill a batch, which goes out at once.
  add(100, 16);
  auto full = relay_.receive_command(Command::ClientRequestTransferCallMe);
  ASSERT_TRUE(full);
  auto batch = parse_transfer_callme(full->record);
  ASSERT_TRUE(batch);
  // The task's own searches also reach the relay; the batch is the one with 16 users.
  while (batch->users.size() != 16) {
    full = relay_.receive_command(Command::ClientRequestTransferCallMe);
    ASSERT_TRUE(full);
    batch = parse_transfer_callme(full->record);
  }
  EXPECT_EQ(batch->users.front().user_id, 100u);
  add(999, 1);
  // A single user goes out alone once the batcher's wait ends, well within the 2 s allowed.
  auto alone = relay_.receive_command(Command::ClientRequestTransferCallMe, std::chrono::seconds(2));
  ASSERT_TRUE(alone);
  auto one = parse_transfer_callme(alone->record);
  ASSERT_TRUE(one);
  ASSERT_EQ(one->users.size(), 1u);
  EXPECT_EQ(one->users[0].user_id, 999u);
}

}  // namespace
}  // namespace fluxa::transfer
