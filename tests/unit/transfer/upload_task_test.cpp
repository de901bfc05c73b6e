/*
 * Tests UploadTask, which serves a file to a peer. A fixture connects an uploader node and a
 * downloader node, builds a task over a sandbox file, and feeds it one command record at a time.
 * Each command finishes before the test reads what reached the downloader. Tests cover the
 * checksum handshake, a relayed call-me, block reads with a short tail and a 64-bit offset,
 * commands that get no reply, and failed creation.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "platform/file.hpp"
#include "support/net_node.hpp"
#include "support/sandbox.hpp"
#include "transfer/upload_task.hpp"

namespace fluxa::transfer {
namespace {

namespace asio = boost::asio;
using namespace fluxa::net;

class UploadTaskTest : public ::testing::Test {
 protected:
  std::shared_ptr<UploadTask> make(const std::filesystem::path& path, std::uint64_t size) {
    auto t = UploadTask::create(uploader_.executor(), 3, hash_, path, "http://h/f", size, uploader_.session_ptr());
    EXPECT_TRUE(t.ok()) << (t.ok() ? "" : t.error().message);
    return t.ok() ? *t : nullptr;
  }
  void command(UploadTask& task, Command cmd, const Bytes& record) {
    // With use_future, .get() blocks until the coroutine finishes, so anything it sent has already
    // gone out when the caller starts receiving.
    asio::co_spawn(uploader_.executor(),
                   task.process_cmd(cmd, record, downloader_.endpoint(), 99, uploader_.session_ptr()), asio::use_future)
        .get();
  }
  Client2ClientRspSetSumId expect_reply(test::NetNode& at) {
    auto p = at.receive_command(Command::Client2ClientRspSetSumId);
    EXPECT_TRUE(p);
    if (!p) return {};
    return *from_bytes_to_struct<Client2ClientRspSetSumId>(p->record);
  }
  // Data replies until none comes for a while.
  std::vector<TUDPDataHeaderResp> data_replies(std::vector<Bytes>* bodies = nullptr) {
    std::vector<TUDPDataHeaderResp> out;
    while (auto p = downloader_.receive(std::chrono::milliseconds(500))) {
      // Packets without a data part are skipped. Each data packet starts with a 36-byte header
      // whose data_length gives the number of body bytes that follow.
      if (p->data_packet.empty()) continue;
      auto h = *from_bytes_to_struct<TUDPDataHeaderResp>(ByteSpan(p->data_packet).first(36));
      if (bodies) bodies->emplace_back(p->data_packet.begin() + 36, p->data_packet.begin() + 36 + h.data_length);
      out.push_back(h);
    }
    return out;
  }

  test::Sandbox sb_;
  test::NetNode uploader_{9};
  test::NetNode downloader_{9};
  FileHash hash_{{1, 2, 3}};
};

TEST_F(UploadTaskTest, HolePunchAcceptedThenRefusedAfterTruncation) {
  auto path = sb_.root() / "f.bin";
  test::write_file(path, std::string(2500, 'x'));
  auto task = make(path, 2500);
  uploader_.me().user_id = 4321;
  Client2ClientReqCheckSumId req;
  req.file_hash = hash_;
  req.echo = 0x5C;
  command(*task, Command::Client2ClientReqCheckSumId, encode(req));
  auto ok = expect_reply(downloader_);
  EXPECT_EQ(ok.refused, 0);
  EXPECT_EQ(ok.file_size, 2500u);
  EXPECT_EQ(ok.echo, 0x5C);
  EXPECT_EQ(ok.user_id, 4321u);
  EXPECT_EQ(ok.file_hash, hash_);

  // The file now holds 100 bytes, fewer than the 2500 the task was created with, so the same
  // request is refused and the reply carries a zero size.
  std::filesystem::resize_file(path, 100);
  command(*task, Command::Client2ClientReqCheckSumId, encode(req));
  auto refused = expect_reply(downloader_);
  EXPECT_EQ(refused.refused, 1);
  EXPECT_EQ(refused.file_size, 0u);
}

TEST_F(UploadTaskTest, RelayedCallMeIsAnsweredAtTheAddressInside) {
  auto path = sb_.root() / "f.bin";
  test::write_file(path, std::string(2500, 'x'));
  auto task = make(path, 2500);
  test::NetNode third(9);
  ServerRequestCallMeV2 call;
  call.file_hash = hash_;
  call.requester_addr = to_octets(asio::ip::make_address_v4("127.0.0.1"));
  call.requester_port = third.port();
  call.echo = 7;
  // The reply goes to the address and port carried inside the record, which belong to the third
  // node, not to the sender, so the test waits for it at the third node.
  command(*task, Command::ServerRequestCallMeV2, encode(call));  // "from" is the downloader node
  auto r = expect_reply(third);
  EXPECT_EQ(r.echo, 7);
  EXPECT_EQ(r.refused, 0);
}

TEST_F(UploadTaskTest, BlockRequests) {
  auto path = sb_.root() / "f.bin";
  std::string content(2500, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  test::write_file(path, content);
  auto task = make(path, 2500);
  Bytes three = build_get_file_data({}, {0, 2, 3});
  // No reply is expected at all: the truncated request is rejected as a whole, not served for the
  // indexes that are present.
  Bytes cut(three.begin(), three.begin() + 37);  // n = 3 but only two indexes
  command(*task, Command::Client2ClientReqGetFileData, cut);
  EXPECT_TRUE(data_replies().empty());

  std::vector<Bytes> bodies;
  command(*task, Command::Client2ClientReqGetFileData, three);
  auto replies = data_replies(&bodies);
  // With 1024-byte blocks, block 2 covers bytes 2048 to 2499, which is 452 bytes, and block 3
  // would start at 3072, past the end of the 2500-byte file.
  ASSERT_EQ(replies.size(), 2u);  // block 3 lies beyond the file
  EXPECT_EQ(replies[0].block_index, 0u);
  EXPECT_EQ(replies[0].data_length, 1024);
  EXPECT_EQ(replies[1].block_index, 2u);
  EXPECT_EQ(replies[1].data_length, 452);
  EXPECT_EQ(std::string(bodies[1].begin(), bodies[1].end()), content.substr(2048));
  // A read that runs past the end is shortened: 2400 + 500 goes beyond 2500, so only 100 bytes
  // come back.
  EXPECT_EQ(task->read(2400, 500).size(), 100u);

  // A run of consecutive blocks is read in one go and split again, the short last one included.
  bodies.clear();
  command(*task, Command::Client2ClientReqGetFileData, build_get_file_data({}, {1, 2}));
  replies = data_replies(&bodies);
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0].block_index, 1u);
  EXPECT_EQ(std::string(bodies[0].begin(), bodies[0].end()), content.substr(1024, 1024));
  EXPECT_EQ(replies[1].data_length, 452);
  EXPECT_EQ(std::string(bodies[1].begin(), bodies[1].end()), content.substr(2048));
}

TEST_F(UploadTaskTest, BlockBeyondFourGiBIsReadAtItsSixtyFourBitOffset) {
  auto path = sb_.root() / "sparse.bin";
  const std::uint64_t size = (4ull << 30) + 1024;
  {
    auto f = std::move(*platform::File::open(path, platform::File::Mode::ReadWriteCreate));
    ASSERT_TRUE(f->set_size(size).ok());
    Bytes marker(1024, 0x77);
    ASSERT_TRUE(f->write_at(4ull << 30, marker).ok());
  }
  auto task = make(path, size);
  // Index 4194304 × 1024 = 4294967296, exactly 4 GiB, which does not fit in 32 bits, so the marker
  // comes back only if the offset is computed in 64 bits.
  command(*task, Command::Client2ClientReqGetFileData, build_get_file_data({}, {4194304}));
  std::vector<Bytes> bodies;
  auto replies = data_replies(&bodies);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(bodies[0], Bytes(1024, 0x77));
}

TEST_F(UploadTaskTest, ZeroCommandAndOtherCommandsGetNoReply) {
  auto path = sb_.root() / "f.bin";
  test::write_file(path, std::string(10, 'x'));
  auto task = make(path, 10);
  Client2ClientReqCheckSumId zero;
  // A zero command code inside the record, and a version-swap command, must both leave the
  // downloader with nothing to receive within 300 ms.
  zero.cmd = 0;
  command(*task, Command::Client2ClientReqCheckSumId, encode(zero));
  command(*task, Command::Client2ClientReqSendVer, encode(P2PSwapVersion{}));
  EXPECT_FALSE(downloader_.receive(std::chrono::milliseconds(300)));
}

TEST(UploadTaskCreate, FailsForFilesThatCannotBeMapped) {
  test::Sandbox sb;
  test::NetNode node(9);
  auto t = UploadTask::create(node.executor(), 0, {}, sb.root() / "empty.bin", "u", 0, node.session_ptr());
  EXPECT_FALSE(t.ok());  // created empty: nothing to map
}

}  // namespace
}  // namespace fluxa::transfer
