/*
 * Runs a tracker and a real engine that seeds one finished task, then acts as the other peer with
 * a NetNode: it finds the seeder through the tracker, handshakes, fetches every block over UDP and
 * rebuilds the file. SetUp writes the tasks into the sandbox's store before any engine starts;
 * config_json builds the engine's config around the tracker's port and a user id, and
 * saved_user_id reads back the id the engine stores in its config file. The test ends by
 * restarting the engine with that file to check that a saved id skips registration.
 */
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "config/config.hpp"
#include "config/task_store.hpp"
#include "net/records.hpp"
#include "support/engine.hpp"
#include "support/http_client.hpp"
#include "support/net_node.hpp"
#include "platform/md5.hpp"

namespace fluxa::test {
namespace {

using namespace fluxa::net;
namespace asio = boost::asio;

class SeedingEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the system pick one; the real port is read from the tracker's log line.
    tracker_ = std::make_unique<Process>(build_dir() / "fluxa-tracker", std::vector<std::string>{"--listen", "127.0.0.1:0"},
                                         std::map<std::string, std::string>{}, sb_.root() / "tracker.log");
    auto line = tracker_->wait_for_line("listening on 127.0.0.1:");
    ASSERT_TRUE(line);
    tracker_port_ = port_from_line(*line);

    std::mt19937 gen(9);
    // 70000 bytes make 69 blocks of 1024 bytes, the last one 368 bytes.
    content_.resize(70000);
    for (auto& b : content_) b = static_cast<std::uint8_t>(gen());
    file_ = sb_.home() / "shared" / "clip.mp4";
    std::filesystem::create_directories(file_.parent_path());
    write_file(file_, std::string(content_.begin(), content_.end()));
    hash_ = md5(content_);

    sb_.use_in_process();  // the store below is the engine's
    // add_task returns the new task's index, so the two tasks get 0 and 1; the test reads record 1
    // later.
    ASSERT_EQ(*config::add_task(file_.string(), "http://media/clip.mp4", hash_, content_.size(),
                                config::TaskStatus::Finished), 0u);
    FileHash other{};
    other.fill(9);
    // gone.mp4 is never written: a finished task whose file is missing.
    ASSERT_EQ(*config::add_task((sb_.home() / "gone.mp4").string(), "http://media/gone.mp4", other, 10,
                                config::TaskStatus::Finished), 1u);
  }

  // With user_id 0 the engine registers and saves a new id; the restart passes the saved config
  // back instead.
  std::string config_json(std::uint64_t user_id) const {
    config::Config c;
    c.p2s_server = c.p2p_tcp_server = c.p2p_udp_server = "127.0.0.1";
    c.p2s_port = 9;
    // The engine's UDP server port is the tracker's port.
    c.p2p_udp_port = tracker_port_;
    c.p2p_config.user_id = user_id;
    return config::to_compact_json(c);
  }

  EngineProcess start(const std::string& config) {
    return start_engine(sb_, engine_dir_, config, {{"FLUXA_ROUTE_PROBE", "127.0.0.1:9"}, {"FLUXA_LOG", "debug"}});
  }

  // 0 when the config file cannot be read or parsed, the same as an unregistered id, so eventually
  // keeps polling.
  std::uint64_t saved_user_id() const {
    auto c = config::parse_config(read_file(engine_dir_ / "config.json"));
    return c.ok() ? c->p2p_config.user_id : 0;
  }

  Sandbox sb_;
  // Declared after sb_, so sb_ is already built when its root is used here.
  std::filesystem::path engine_dir_ = sb_.root() / "engine";
  std::unique_ptr<Process> tracker_;
  std::uint16_t tracker_port_ = 0;
  Bytes content_;
  std::filesystem::path file_;
  FileHash hash_{};
};

TEST_F(SeedingEngine, RegistersAnnouncesAndServesBlocks) {
  auto engine = start(config_json(0));
  ASSERT_NE(engine.port, 0);
  // Registration is done once a nonzero id has been saved.
  ASSERT_TRUE(eventually([&] { return saved_user_id() != 0; }));
  std::uint64_t id = saved_user_id();
  // The saved file must equal config_json with the new id, byte for byte.
  EXPECT_EQ(read_file(engine_dir_ / "config.json"), config_json(id));  // compact form

  NetNode client(tracker_port_);
  ASSERT_TRUE(join_network(client));

  std::optional<PeerRecord> seeder;
  // Searches repeat until the engine's announcement has reached the tracker and a peer is listed.
  ASSERT_TRUE(eventually([&] {
    TSeaFileInfoV3 search;
    search.user_id = client.me().user_id;
    search.file_hash = hash_;
    (void)client.session().send_cmd(client.session().relay_server(), encode(search));
    auto reply = client.receive_command(Command::ServerResponseSeaFileP2PV4, std::chrono::milliseconds(500));
    if (!reply) return false;
    auto parsed = parse_sea_file_reply(reply->record);
    if (!parsed || parsed->peers.empty()) return false;
    seeder = parsed->peers[0];
    return true;
  }));
  EXPECT_EQ(static_cast<std::uint64_t>(seeder->user_id), id);

  std::uint32_t seeder_addr = address_to_held_octets(from_octets(seeder->peer_ip));
  ASSERT_TRUE(client.session().send_cmd_handshake(hash_, content_.size(), seeder_addr, seeder->peer_udp_port).ok());
  auto hs = client.receive_command(Command::Client2ClientRspSetSumId);
  ASSERT_TRUE(hs);
  auto accepted = from_bytes_to_struct<Client2ClientRspSetSumId>(hs->record);
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->refused, 0);
  EXPECT_EQ(accepted->file_size, content_.size());

  const std::uint32_t blocks = static_cast<std::uint32_t>((content_.size() + 1023) / 1024);  // 69
  std::map<std::uint32_t, Bytes> got;
  asio::ip::udp::endpoint seeder_ep(from_octets(seeder->peer_ip), seeder->peer_udp_port);
  // Asks in batches of 16 blocks: 0–15, 16–31, … 64–68.
  for (std::uint32_t first = 0; first < blocks; first += 16) {
    std::vector<std::uint32_t> want;
    for (std::uint32_t b = first; b < std::min(blocks, first + 16); ++b) want.push_back(b);
    GetFileDataHead head;
    head.file_hash = hash_;
    head.user_id = client.me().user_id;
    ASSERT_TRUE(client.session().send_cmd(seeder_ep, build_get_file_data(head, want)).ok());
    for (std::size_t i = 0; i < want.size(); ++i) {
      auto p = client.receive(std::chrono::seconds(5));
      ASSERT_TRUE(p);
      // A packet with no data part does not answer the batch; --i waits for one more.
      if (p->data_packet.empty()) {
        --i;
        continue;
      }
      // The first 36 bytes are the response header, followed by data_length bytes of block data.
      auto h = *from_bytes_to_struct<TUDPDataHeaderResp>(ByteSpan(p->data_packet).first(36));
      // Keyed by block index, so answers may arrive in any order; the map's order then rebuilds
      // the file.
      got[h.block_index] = Bytes(p->data_packet.begin() + 36, p->data_packet.begin() + 36 + h.data_length);
    }
  }
  Bytes joined;
  for (auto& [index, bytes] : got) joined.insert(joined.end(), bytes.begin(), bytes.end());
  EXPECT_EQ(got.size(), blocks);
  EXPECT_EQ(joined, content_);

  auto records = config::read_file_metadata();
  ASSERT_TRUE(records.ok());
  EXPECT_EQ((*records)[1].task_status, config::TaskStatus::Finished);  // missing file: kept as it was

  // A restart with the saved id goes straight to the relay-server query.
  EXPECT_EQ(http_post(engine.port, "/api/exit").body, "OK");
  // A clean exit after /api/exit must give status 0.
  ASSERT_EQ(engine.process->wait_exit(), 0);
  // Searches below start at this offset, so only text past the old log's length is considered.
  auto log_before = read_file(engine_dir_ / "stderr.log").size();
  auto again = start(read_file(engine_dir_ / "config.json"));
  ASSERT_NE(again.port, 0);
  ASSERT_TRUE(eventually([&] {
    return read_file(engine_dir_ / "stderr.log").find("send to get up state", log_before) != std::string::npos;
  }));
  // No new registration after the restart.
  EXPECT_EQ(read_file(engine_dir_ / "stderr.log").find("send user register", log_before), std::string::npos);
  EXPECT_EQ(saved_user_id(), id);
}

}  // namespace
}  // namespace fluxa::test
