/*
 * Runs end-to-end download scenarios against real engine processes on loopback. The fixture writes
 * a seeded random file of about 3 MiB, starts the reference servers including the tracker, and
 * helpers write task-store records so that seeders start with a Finished record and a downloader
 * with a Downloading one. Each test then polls the downloader's task store, HTTP routes or log,
 * and compares the saved file byte for byte with the generated content. The scenarios cover
 * several seeders, playback during a download, task records across cancel and create, hard kills,
 * a corrupt copy, a full disk, UDP garbage and a lossy relay.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <iostream>
#include <cstring>
#include <fstream>
#include <random>
#include <thread>

#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/write.hpp>

#include "config/config.hpp"
#include "config/task_store.hpp"
#include "support/engine.hpp"
#include "support/http_client.hpp"
#include "support/impairment_relay.hpp"
#include "support/reference_servers.hpp"
#include "support/net_node.hpp"
#include "net/records.hpp"
#include "platform/md5.hpp"

namespace fluxa::test {
namespace {

// Every task URL is this prefix plus "clip.mp4", and its base64url form is the path segment that
// the API routes take.
constexpr const char* kPrefix = "http://media.fluxa.test/";

// A tracker, a query server, seeding engines and one downloading engine, all on loopback.
class Download : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fixed seed gives the same bytes on every run, so failures reproduce; the extra 777
    // bytes, an odd number, keep the size off a multiple of any power-of-two piece size.
    std::mt19937 gen(21);
    content_.resize(3 * 1024 * 1024 + 777);
    for (auto& b : content_) b = static_cast<std::uint8_t>(gen());
    write_file(media_.root() / "clip.mp4", std::string(content_.begin(), content_.end()));
    servers_ = ReferenceServers::start(media_.root(), kPrefix, media_.root());
    // Nothing below works without the servers, so the fixture stops here if they are not up.
    ASSERT_TRUE(servers_.up());
    // Kept so that tests can reach the same tracker directly with their own node.
    tracker_port_ = servers_.tracker_port;
  }

  // The tracker at `tracker_port`, or the fixture's own.
  std::string config_json(std::uint16_t tracker_port = 0) const { return servers_.config_json(tracker_port); }

  // Puts a record into the task store of the engine that will run in `sb`.
  static void add_record(Sandbox& sb, const std::filesystem::path& file, const Bytes& content, config::TaskStatus st) {
    // This must run before add_task so that the record lands in the store of the engine later
    // started in sb.
    sb.use_in_process();
    // The size and MD5 always come from `content`, not from the file on disk, so a record can
    // describe bytes that the file does not hold.
    auto id = config::add_task(file.string(), std::string(kPrefix) + "clip.mp4", md5(content), content.size(), st);
    // The record must exist before the engine starts, because the engine reads its task store at
    // start-up.
    ASSERT_TRUE(id.ok());
  }

  // Engines that hold the whole file and a Finished record for it.
  std::vector<EngineProcess> start_seeders(std::initializer_list<Sandbox*> sandboxes) {
    std::vector<EngineProcess> seeders;
    for (Sandbox* sb : sandboxes) seeders.push_back(start_seeder(*sb, content_));
    return seeders;
  }
  // A seeder whose file holds `bytes` while its record names the real file's size and MD5.
  EngineProcess start_seeder(Sandbox& sb, const Bytes& bytes, const std::string& config = {}) {
    auto file = sb.home() / "clip.mp4";
    // The file and its record both exist before start, so the engine comes up as a seeder at once.
    write_file(file, std::string(bytes.begin(), bytes.end()));
    add_record(sb, file, content_, config::TaskStatus::Finished);
    auto e = start(sb, {}, config);
    // A helper that returns a value cannot use ASSERT_*, so a port of 0 is reported here and the
    // caller goes on.
    EXPECT_NE(e.port, 0);
    return e;
  }

  bool finished_in(Sandbox& sb, std::chrono::seconds limit) {
    // Only record 0 is checked, so this fits sandboxes that hold a single task.
    sb.use_in_process();
    return eventually(
        [&] {
          // A failed read, such as one that catches the store mid-write, counts as not finished,
          // and the poll tries again.
          auto records = config::read_file_metadata();
          return records.ok() && !records->empty() && (*records)[0].task_status == config::TaskStatus::Finished;
        },
        limit);
  }

  // A Downloading record for an (empty) target file: restored and fetched at start-up.
  std::filesystem::path prepare_download(Sandbox& sb) {
    auto target = sb.home() / "downloads" / "clip.mp4";
    // The directory must exist before write_file can create the target.
    std::filesystem::create_directories(target.parent_path());
    write_file(target, "");  // the restore needs the file to exist
    add_record(sb, target, content_, config::TaskStatus::Downloading);
    return target;
  }

  EngineProcess start(Sandbox& sb, std::map<std::string, std::string> env = {}, const std::string& config = {}) {
    // An empty config means the fixture's own, which points at servers_' tracker; the engine runs
    // in sb.root()/engine, where its stderr.log lands.
    return start_engine(sb, sb.root() / "engine", config.empty() ? config_json() : config, std::move(env));
  }

  // Holds the generated file; its root is handed to the reference servers.
  Sandbox media_;
  ReferenceServers servers_;
  std::uint16_t tracker_port_ = 0;
  // The generated bytes that every seeder holds and every download is compared against.
  Bytes content_;
};

TEST_F(Download, FromTwoSeedersToByteIdenticalSharedFile) {
  // Two seeders and one downloader; afterwards the downloader must count as a third peer for the
  // same MD5.
  Sandbox seed_a, seed_b, leech;
  auto seeders = start_seeders({&seed_a, &seed_b});

  auto target = prepare_download(leech);
  auto downloader = start(leech);
  ASSERT_NE(downloader.port, 0);

  // On failure, the first 2000 bytes of the engine's stderr show how far it got.
  ASSERT_TRUE(finished_in(leech, std::chrono::seconds(90)))
      << read_file(leech.root() / "engine" / "stderr.log").substr(0, 2000);
  EXPECT_EQ(read_file(target), std::string(content_.begin(), content_.end()));
  // The .verify file of per-piece marks is removed on completion.
  EXPECT_FALSE(std::filesystem::exists(target.string() + ".verify"));
  // Serving the download must not bring either seeder down.
  for (auto& s : seeders) EXPECT_TRUE(s.process->running());

  // The finished file is shared: a search at the tracker lists the former downloader too.
  using namespace fluxa::net;
  // A fresh node joins through the fixture's tracker to query the tracker directly.
  NetNode client(tracker_port_);
  ASSERT_TRUE(join_network(client));
  EXPECT_TRUE(eventually(
      [&] {
        TSeaFileInfoV3 search;
        search.user_id = client.me().user_id;
        // The search is keyed by the MD5 of the content, the same hash that the records carry.
        search.file_hash = md5(content_);
        (void)client.session().send_cmd(client.session().relay_server(), encode(search));
        // Each round waits 500 ms for the reply command; a time-out or an unparsable reply counts
        // as not yet, and the search is sent again.
        auto reply = client.receive_command(Command::ServerResponseSeaFileP2PV4, std::chrono::milliseconds(500));
        auto parsed = reply ? parse_sea_file_reply(reply->record) : std::nullopt;
        // Three peers: both seeders plus the former downloader.
        return parsed && parsed->peers.size() == 3;
      },
      std::chrono::seconds(40)));
}

TEST_F(Download, PlayerCreatesAndPlaysWhileDownloading) {
  Sandbox seed, player;
  auto seeders = start_seeders({&seed});
  auto engine = start(player);
  ASSERT_NE(engine.port, 0);
  // The engine listens only after start-up, so /api/test is polled until it answers 200.
  ASSERT_TRUE(eventually([&] { return http_post(engine.port, "/api/test").status == 200; }, std::chrono::seconds(10)));
  const std::uint16_t p = engine.port;
  const std::string url = std::string(kPrefix) + "clip.mp4";
  // Routes take the URL as a single base64url path segment.
  const std::string b64 = base64url(url);
  const std::string all(content_.begin(), content_.end());

  // Before create, no task exists for the URL and the task list is empty.
  EXPECT_EQ(http_post(p, "/api/v1/get_size/" + b64).body, "ERR Not Found Task");
  EXPECT_EQ(http_post(p, "/api/v1/get_task_list").body, "[]");
  // The segment with "==" appended is rejected with 400.
  auto bad = http_post(p, "/api/v1/create/" + b64 + "==");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "ERR Invalid URL");
  // setpath picks the folder for new tasks; create then names the file by the base64url segment
  // inside it.
  EXPECT_EQ(http_post(p, "/api/v1/setpath", (player.home() / "videos").string()).body, "OK");
  EXPECT_EQ(http_post(p, "/api/v1/create/" + b64).body, "OK");
  EXPECT_TRUE(std::filesystem::exists(player.home() / "videos" / b64));
  EXPECT_EQ(http_post(p, "/api/v1/create/" + b64).body, "OK");  // found: nothing new
  EXPECT_EQ(http_post(p, "/api/v1/get_task_list").body, "[\"" + url + "\"]");
  // get_size already gives the full file size, 3146505 bytes, while the download is under way.
  EXPECT_EQ(http_post(p, "/api/v1/get_size/" + b64).body, std::to_string(content_.size()));
  // Pause and resume both answer OK while the task is downloading.
  EXPECT_EQ(http_post(p, "/api/v1/pause/" + b64).body, "OK");
  EXPECT_EQ(http_post(p, "/api/v1/resume/" + b64).body, "OK");

  // Without a Range header even an unknown URL gets 200, the video/mp4 headers and an empty body;
  // with a Range it gets 404.
  auto no_range = http_request(p, "GET", "/p2p/" + base64url("http://unknown/"));
  EXPECT_EQ(no_range.status, 200);
  EXPECT_EQ(no_range.headers["Content-Type"], "video/mp4");
  EXPECT_EQ(no_range.headers["Accept-Ranges"], "bytes");
  EXPECT_TRUE(no_range.body.empty());
  EXPECT_EQ(http_request(p, "GET", "/p2p/" + base64url("http://unknown/"), "", {{"Range", "bytes=0-1"}}).status, 404);
  // The rejected forms are a suffix range, a missing dash, several ranges, a wrong unit, and an
  // end past the file (99999999 > 3146505).
  for (const char* r : {"bytes=-500", "bytes=5", "bytes=0-1,5-6", "items=0-5", "bytes=0-99999999"}) {
    auto res = http_request(p, "GET", "/p2p/" + b64, "", {{"Range", r}});
    EXPECT_EQ(res.status, 416) << r;
    EXPECT_EQ(res.body, "Invalid Range") << r;
  }

  // Played while downloading: each answer waits for its pieces, at most p2p_buf_size bytes.
  auto part = http_request(p, "GET", "/p2p/" + b64, "", {{"Range", "bytes=100-199"}});
  // Ranges are inclusive: 100-199 is 100 bytes.
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.headers["Content-Range"], "bytes 100-199/" + std::to_string(content_.size()));
  EXPECT_EQ(part.body, all.substr(100, 100));
  auto first = http_request(p, "GET", "/p2p/" + b64, "", {{"Range", "bytes=0-"}});
  EXPECT_EQ(first.status, 206);
  // An open range is capped at 524288 bytes here, so the answer ends at 524287 and not at the
  // file's end.
  EXPECT_EQ(first.headers["Content-Range"], "bytes 0-524287/" + std::to_string(content_.size()));
  EXPECT_EQ(first.body, all.substr(0, 524288));
  // The tail is shorter than the cap, so its answer runs to the last byte: 10 bytes.
  auto tail = http_request(p, "GET", "/p2p/" + b64, "", {{"Range", "bytes=" + std::to_string(content_.size() - 10) + "-"}});
  EXPECT_EQ(tail.status, 206);
  EXPECT_EQ(tail.body, all.substr(content_.size() - 10));

  // Once finished the file is shared: served at once, download-only routes no longer apply.
  ASSERT_TRUE(eventually([&] { return http_post(p, "/api/v1/get_downloaded_size/" + b64).body == "ERR Not Found Task"; },
                         std::chrono::seconds(60)));
  // The saved file sits in the setpath folder under the base64url name.
  EXPECT_EQ(read_file(player.home() / "videos" / b64), all);
  EXPECT_EQ(http_post(p, "/api/v1/get_size/" + b64).body, std::to_string(content_.size()));
  EXPECT_EQ(http_post(p, "/api/v1/pause/" + b64).body, "ERR Not Found Task");
  // 2000000-2000099 lies well past the first 512 KiB and now comes from the shared file.
  auto shared = http_request(p, "GET", "/p2p/" + b64, "", {{"Range", "bytes=2000000-2000099"}});
  EXPECT_EQ(shared.status, 206);
  EXPECT_EQ(shared.body, all.substr(2000000, 100));
  EXPECT_EQ(http_post(p, "/api/v1/cancel/" + b64).body, "OK");
  // Cancel drops the task, so its size is no longer known.
  EXPECT_EQ(http_post(p, "/api/v1/get_size/" + b64).body, "ERR Not Found Task");
  EXPECT_TRUE(std::filesystem::exists(player.home() / "videos" / b64));  // cancel keeps the file
}

TEST_F(Download, TaskRecordsThroughCancelAndCreate) {
  Sandbox player;  // no seeder: the task exists but nothing arrives
  // Debug logging is on so that the client-gone message checked later reaches stderr.log.
  auto engine = start(player, {{"FLUXA_LOG", "fluxa=debug"}});
  ASSERT_NE(engine.port, 0);
  ASSERT_TRUE(eventually([&] { return http_post(engine.port, "/api/test").status == 200; }, std::chrono::seconds(10)));
  const std::uint16_t p = engine.port;
  const std::string url = std::string(kPrefix) + "clip.mp4";
  const std::string b64 = base64url(url);
  // Each call reads the store again from disk, so it sees the engine's latest writes.
  auto records = [&] {
    player.use_in_process();
    return *config::read_file_metadata();
  };

  ASSERT_EQ(http_post(p, "/api/v1/setpath", (player.home() / "a").string()).body, "OK");
  ASSERT_EQ(http_post(p, "/api/v1/create/" + b64).body, "OK");
  EXPECT_EQ(http_post(p, "/api/v1/cancel/" + b64).body, "OK");
  EXPECT_EQ(http_post(p, "/api/v1/get_size/" + b64).body, "ERR Not Found Task");
  ASSERT_EQ(records().size(), 1u);
  // Cancel keeps the record on disk but marks it Removed.
  EXPECT_EQ(records()[0].task_status, config::TaskStatus::Removed);

  // Same URL and save path: the identical record is found again and keeps its status.
  ASSERT_EQ(http_post(p, "/api/v1/create/" + b64).body, "OK");
  EXPECT_EQ(http_post(p, "/api/v1/get_size/" + b64).body, std::to_string(content_.size()));
  ASSERT_EQ(records().size(), 1u);
  EXPECT_EQ(records()[0].task_status, config::TaskStatus::Removed);

  // Nothing arrives: a playback request gives up after its time-out.
  ASSERT_EQ(http_post(p, "/api/v1/set_p2p_play_timeout", "1000").body, "OK");
  // The play time-out was set to 1000 ms just above, so this wait ends quickly.
  auto waited = http_request(p, "GET", "/p2p/" + b64, "", {{"Range", "bytes=0-9"}});
  // With no data by the time-out the answer is 416 with "Data not ready", not a hang.
  EXPECT_EQ(waited.status, 416);
  EXPECT_EQ(waited.body, "Data not ready");

  // A client that hangs up while its request waits: the request ends at once.
  ASSERT_EQ(http_post(p, "/api/v1/set_p2p_play_timeout", "120000").body, "OK");
  {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket sock(io);
    // The play time-out was set to 120 s just above, so only the hang-up can end this request.
    sock.connect({boost::asio::ip::make_address_v4("127.0.0.1"), p});
    std::string req = "GET /p2p/" + b64 + " HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes=0-9\r\n\r\n";
    boost::asio::write(sock, boost::asio::buffer(req));
    // The socket stays open 400 ms, long enough for the engine to start waiting, before the block
    // closes it.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
  }  // closed here
  auto log = [&] { return read_file(player.root() / "engine" / "stderr.log"); };
  // The engine must log the hang-up within 3 s, far below the 120 s time-out.
  EXPECT_TRUE(eventually([&] { return log().find("client gone while waiting for data") != std::string::npos; },
                         std::chrono::seconds(3)));

  // Another save path: a second record, and the URL is listed once per id.
  EXPECT_EQ(http_post(p, "/api/v1/cancel/" + b64).body, "OK");
  ASSERT_EQ(http_post(p, "/api/v1/setpath", (player.home() / "b").string()).body, "OK");
  ASSERT_EQ(http_post(p, "/api/v1/create/" + b64).body, "OK");
  // Two records now, one per save path, both for the same URL.
  EXPECT_EQ(records().size(), 2u);
  EXPECT_EQ(http_post(p, "/api/v1/get_task_list").body, "[\"" + url + "\",\"" + url + "\"]");

  // Unlike cancel, delete also removes the file in b, and the record for it becomes Removed.
  EXPECT_EQ(http_post(p, "/api/v1/delete/" + b64).body, "OK");
  EXPECT_FALSE(std::filesystem::exists(player.home() / "b" / b64));
  EXPECT_EQ(records()[1].task_status, config::TaskStatus::Removed);
  // With the first task cancelled and the second deleted, the list is empty.
  EXPECT_EQ(http_post(p, "/api/v1/get_task_list").body, "[]");
  EXPECT_EQ(http_post(p, "/api/v1/create/a/b").status, 404);  // "/" splits the segment
}

TEST_F(Download, ResumesAfterKillAndSurvivesASeederThatStops) {
  Sandbox seed_a, seed_b, leech;
  auto seeders = start_seeders({&seed_a, &seed_b});
  auto target = prepare_download(leech);
  auto first = start(leech);
  ASSERT_NE(first.port, 0);

  // Stop the downloader hard as soon as some piece is verified and recorded.
  auto verified_pieces = [&] {
    // Counts 0xFF bytes, one mark per verified piece, or gives 0 while no .verify file exists; the
    // error_code overload keeps exists from throwing.
    std::error_code ec;
    if (!std::filesystem::exists(target.string() + ".verify", ec)) return std::size_t{0};
    auto v = read_file(target.string() + ".verify");
    return static_cast<std::size_t>(std::count(v.begin(), v.end(), '\xFF'));
  };
  // The poll waits until at least one piece is marked, then the engine is killed with no clean
  // shutdown.
  ASSERT_TRUE(eventually([&] { return verified_pieces() > 0; }, std::chrono::seconds(60)));
  first.process->kill_now();
  // The process is gone before the count is taken, so `kept` cannot grow afterwards.
  first.process->wait_exit();
  std::size_t kept = verified_pieces();
  // This seeder is killed and never restarted; the other one must carry the rest.
  seeders[0].process->kill_now();  // one seeder goes away for good

  // The second run uses the same sandbox, so it finds the same record and .verify marks.
  auto second = start(leech);
  ASSERT_NE(second.port, 0);
  ASSERT_TRUE(finished_in(leech, std::chrono::seconds(120)));
  EXPECT_GT(kept, 0u);
  EXPECT_EQ(read_file(target), std::string(content_.begin(), content_.end()));
}

TEST_F(Download, CorruptedBlocksFromOneSeederAreFetchedAgainFromTheOther) {
  // One block in every fourth piece of the bad seeder's copy is wrong.
  Bytes bad = content_;
  // This flips one byte every 262144 bytes from offset 3000: 3000, 265144, … up to 2886584, which
  // makes 12 in a file of 3146505 bytes; XOR with 0x5A always changes the byte.
  for (std::size_t at = 3000; at < bad.size(); at += 4 * 65536) bad[at] ^= 0x5A;
  Sandbox good_seed, bad_seed, leech;
  auto good = start_seeder(good_seed, content_);
  // Its record still names content_'s MD5, so only per-piece checks can catch the flipped bytes.
  auto corrupt = start_seeder(bad_seed, bad);
  auto target = prepare_download(leech);
  // Info logging is on so that the piece-check lines searched for below reach stderr.log.
  auto downloader = start(leech, {{"FLUXA_LOG", "info"}});
  ASSERT_NE(downloader.port, 0);

  ASSERT_TRUE(finished_in(leech, std::chrono::seconds(120)));
  EXPECT_EQ(read_file(target), std::string(content_.begin(), content_.end()));
  // With a dozen spoiled pieces and two peers sharing the work, some came from the bad one.
  EXPECT_NE(read_file(leech.root() / "engine" / "stderr.log").find("的哈希值不匹配"), std::string::npos);
}

// A small disk (a size-limited tmpfs, so root only) holds the save folder.
TEST_F(Download, FullDiskIsReportedAndTheDownloadGoesOnOnceSpaceIsBack) {
  // Mounting needs root, so other users skip the test rather than fail it.
  if (::geteuid() != 0) GTEST_SKIP() << "mounting the small disk needs root";
  Sandbox player, seed;
  const auto disk = player.root() / "disk";
  std::filesystem::create_directories(disk);
  // The disk holds the file plus 2 MiB: 3146505 + 2097152 = 5243657 bytes.
  const std::string mount_options = "size=" + std::to_string(content_.size() + 2 * 1024 * 1024);
  ASSERT_EQ(::mount("tmpfs", disk.c_str(), "tmpfs", 0, mount_options.c_str()), 0) << std::strerror(errno);
  struct Unmount {
    std::filesystem::path at;
    // Runs when the test leaves, even after a failed ASSERT; MNT_DETACH detaches the mount even
    // while files on it are still open.
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{disk};

  // Fills the disk, leaving about `keep` bytes free.
  const auto filler = disk / "filler";
  // Free space is measured once at the start, and 64 KiB chunks are appended until the bytes
  // written plus `keep` reach it; with keep 0 the writes stop only when the stream goes bad on a
  // full disk.
  auto fill_leaving = [&](std::uint64_t keep) {
    struct statvfs st {};
    ::statvfs(disk.c_str(), &st);
    // f_bavail blocks times f_frsize gives the bytes free to unprivileged users.
    const std::uint64_t free_bytes = static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
    std::ofstream out(filler, std::ios::binary | std::ios::app);
    std::string chunk(64 * 1024, 'x');
    for (std::uint64_t n = 0; n + keep < free_bytes && out; n += chunk.size()) out.write(chunk.data(), chunk.size());
  };

  auto engine = start(player);
  ASSERT_NE(engine.port, 0);
  const std::uint16_t p = engine.port;
  ASSERT_TRUE(eventually([&] { return http_post(p, "/api/test").status == 200; }, std::chrono::seconds(10)));
  ASSERT_EQ(http_post(p, "/api/v1/setpath", disk.string()).body, "OK");
  const std::string b64 = base64url(std::string(kPrefix) + "clip.mp4");
  const auto target = disk / b64;
  const auto log = player.root() / "engine" / "stderr.log";

  // No room for the file: a clear error, no half-made file, the engine keeps serving.
  fill_leaving(content_.size() / 2);
  // create answers OK at once; the lack of space shows only in the log.
  EXPECT_EQ(http_post(p, "/api/v1/create/" + b64).body, "OK");
  EXPECT_TRUE(eventually([&] { return read_file(log).find("No space left on device") != std::string::npos; },
                         std::chrono::seconds(10)))
      << read_file(log);
  // No partial file is left in the folder.
  EXPECT_FALSE(std::filesystem::exists(target));
  EXPECT_EQ(http_post(p, "/api/test").status, 200);

  // Room again: the download starts; then the disk fills up to the last byte while it runs.
  std::filesystem::remove(filler);
  // With the filler gone, a second create succeeds and the target file appears.
  EXPECT_EQ(http_post(p, "/api/v1/create/" + b64).body, "OK");
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(target); }, std::chrono::seconds(10)));
  // The seeders start only after this, so the disk is already full when the first block arrives.
  fill_leaving(0);
  auto seeders = start_seeders({&seed});
  // A finished download has left the download table for sharing.
  ASSERT_TRUE(eventually([&] { return http_post(p, "/api/v1/get_downloaded_size/" + b64).body == "ERR Not Found Task"; },
                         std::chrono::seconds(90)))
      << read_file(log).substr(0, 3000);
  EXPECT_TRUE(engine.process->running());
  // EXPECT_TRUE over == keeps two 3 MiB strings out of the failure output.
  EXPECT_TRUE(read_file(target) == std::string(content_.begin(), content_.end()));
}

TEST_F(Download, CompletesWhileGarbageFloodsItsUdpPort) {
  Sandbox seed, leech;
  auto seeders = start_seeders({&seed});
  auto target = prepare_download(leech);
  // The udp_session logger at debug writes the listen address parsed below; every other logger
  // writes only errors.
  auto downloader = start(leech, {{"FLUXA_LOG", "error,fluxa::task::p2p::udp_session=debug"}});
  ASSERT_NE(downloader.port, 0);
  std::uint16_t udp_port = 0;
  ASSERT_TRUE(eventually([&] {
    auto log = read_file(leech.root() / "engine" / "stderr.log");
    auto at = log.find("UDP监听地址:0.0.0.0:");
    if (at == std::string::npos) return false;
    udp_port = static_cast<std::uint16_t>(std::stoul(log.substr(at + std::string("UDP监听地址:0.0.0.0:").size())));
    return true;
  }));

  // About 10,000 datagrams a second of random bytes and sizes until the download is done.
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> sent{0};
  // Each round sends 10 datagrams and sleeps 1 ms, so at most about 10,000 a second.
  std::thread flood([&] {
    boost::asio::io_context io;
    boost::asio::ip::udp::socket sock(io, boost::asio::ip::udp::v4());
    boost::asio::ip::udp::endpoint to(boost::asio::ip::address_v4::loopback(), udp_port);
    std::mt19937 gen(5);
    std::vector<std::uint8_t> buf(1400);
    while (!stop) {
      for (int i = 0; i < 10; ++i) {
        for (auto& b : buf) b = static_cast<std::uint8_t>(gen());
        boost::system::error_code ec;
        // Sizes run from 1 to 1400 bytes; send errors are ignored so that a failed send never
        // stops the flood.
        sock.send_to(boost::asio::buffer(buf.data(), 1 + gen() % buf.size()), to, 0, ec);
        ++sent;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  // The thread is stopped and joined before the ASSERT, because destroying a joinable std::thread
  // calls std::terminate.
  bool finished = finished_in(leech, std::chrono::seconds(120));
  stop = true;
  flood.join();
  ASSERT_TRUE(finished);
  // More than 1000 datagrams shows that the flood really ran during the download.
  EXPECT_GT(sent.load(), 1000u);
  EXPECT_EQ(read_file(target), std::string(content_.begin(), content_.end()));
  // The engine must survive the garbage.
  EXPECT_TRUE(downloader.process->running());
}

TEST_F(Download, CompletesThroughLossDuplicationAndReordering) {
  // Every node reaches the tracker, and so every other node, through the relay.
  ImpairmentRelay relay({.drop = 0.10, .duplicate = 0.05, .hold_back = 0.05}, 3);
  // This tracker listens on an ephemeral port but advertises the relay's port, so nodes reach it
  // only through the relay.
  Process tracker(build_dir() / "fluxa-tracker",
                  {"--listen", "127.0.0.1:0", "--advertise", "127.0.0.1:" + std::to_string(relay.port())}, {},
                  media_.root() / "relayed-tracker.log");
  // The real port is read from the tracker's start-up line and then set as the relay's upstream.
  auto line = tracker.wait_for_line("listening on 127.0.0.1:");
  ASSERT_TRUE(line);
  relay.set_tracker({boost::asio::ip::address_v4::loopback(), port_from_line(*line)});
  // The engines get a config that names the relay as their tracker.
  const std::string config = config_json(relay.port());

  Sandbox seed_a, seed_b, leech;
  auto a = start_seeder(seed_a, content_, config);
  auto b = start_seeder(seed_b, content_, config);
  auto target = prepare_download(leech);
  // Timing starts before the downloader is launched, so the printed time includes start-up and
  // login.
  auto began = std::chrono::steady_clock::now();
  auto downloader = start(leech, {}, config);
  ASSERT_NE(downloader.port, 0);
  ASSERT_TRUE(finished_in(leech, std::chrono::seconds(180)));
  auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  EXPECT_EQ(read_file(target), std::string(content_.begin(), content_.end()));

  auto counts = relay.counts();
  std::cout << "3 MiB from two seeders through the impairment relay: " << took << " s from start; "
            << counts.between_nodes << " datagrams between nodes, " << counts.dropped << " dropped, "
            << counts.duplicated << " duplicated, " << counts.held_back << " held back\n";
  // More datagrams than KiB in the file (3146505 / 1024 = 3072) shows that the data crossed the
  // relay.
  EXPECT_GT(counts.between_nodes, content_.size() / 1024);  // the blocks did pass through it
  // Each impairment must have happened at least once, or the run proved nothing about it.
  EXPECT_GT(counts.dropped, 0u);
  EXPECT_GT(counts.duplicated, 0u);
  EXPECT_GT(counts.held_back, 0u);
}

TEST_F(Download, TwentyHardKillsNeitherLoseVerifiedPiecesNorServeWrongBytes) {
  Sandbox seed, leech;
  auto seeders = start_seeders({&seed});
  auto target = prepare_download(leech);
  const std::string all(content_.begin(), content_.end());
  const std::string segment = "/p2p/" + base64url(std::string(kPrefix) + "clip.mp4");
  // Seed 20 makes the kill delays and each player's ranges repeat from run to run.
  std::mt19937 gen(20);
  // Gives the .verify bytes, or an empty string before that file exists.
  auto verified_now = [&] {
    std::error_code ec;
    return std::filesystem::exists(target.string() + ".verify", ec) ? read_file(target.string() + ".verify")
                                                                    : std::string();
  };
  std::uint64_t served = 0;
  int round = 0;
  for (; round < 20; ++round) {
    auto engine = start(leech, {{"FLUXA_LOG", "info"}});
    ASSERT_NE(engine.port, 0) << round;
    // A player reads random ranges until the engine dies under it.
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> wrong{0}, answered{0};
    // The port and seed are captured by value, because `engine` is replaced in the next round.
    std::thread player([&, port = engine.port, seed = gen()] {
      std::mt19937 pick(seed);
      while (!stop) {
        std::uint64_t start = pick() % content_.size();
        auto r = http_request(port, "GET", segment, "",
                              {{"Range", "bytes=" + std::to_string(start) + "-" + std::to_string(start + 4095)}});
        if (r.status != 206) continue;
        ++answered;
        // A 206 whose body differs from the real bytes would mean that unverified data was served.
        if (r.body != all.substr(start, 4096)) ++wrong;
      }
    });
    // Marks from before this run; only these must survive the kill.
    auto before = verified_now();
    // Before login, during the transfer, with every block in but the final check (at 5 s) not
    // yet run; the last kill comes around that check.
    auto delay = round < 19 ? gen() % 4500 : 4500 + gen() % 2500;
    // Rounds 0 to 18 wait 0 to 4499 ms; round 19 waits 4500 to 6999 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    engine.process->kill_now();
    engine.process->wait_exit();
    // stop is set only after the engine is dead, so the player's last requests fail against a
    // killed engine.
    stop = true;
    player.join();
    EXPECT_EQ(wrong.load(), 0u) << round;
    served += answered.load();

    // The task store reads back whole, and a piece verified before this run is still marked.
    leech.use_in_process();
    auto records = config::read_file_metadata();
    ASSERT_TRUE(records.ok()) << round;
    // A kill in the middle of a write must neither spoil the store nor add a record.
    ASSERT_EQ(records->size(), 1u);
    auto after = verified_now();
    // Only indices present in both snapshots are compared; a piece marked before the run must
    // still be 0xFF.
    for (std::size_t k = 0; k < before.size() && k < after.size(); ++k) {
      if (before[k] == '\xFF') {
        EXPECT_EQ(after[k], '\xFF') << "piece " << k << " round " << round;
      }
    }
    // A piece already verified is not fetched and verified again.
    auto log = read_file(leech.root() / "engine" / "stderr.log");
    for (std::size_t k = 0; k < before.size(); ++k) {
      if (before[k] == '\xFF') {
        // The log line built from k for a matching hash must not appear for a piece that was
        // already verified before this run.
        EXPECT_EQ(log.find("文件片" + std::to_string(k) + "的哈希值匹配"), std::string::npos) << k << " " << round;
      }
    }
    // Removing the log means the next round searches only its own run's lines.
    std::filesystem::remove(leech.root() / "engine" / "stderr.log");
  }
  // A final uninterrupted run must finish from whatever the kills left.
  auto last = start(leech);
  ASSERT_NE(last.port, 0);
  ASSERT_TRUE(finished_in(leech, std::chrono::seconds(120)));
  EXPECT_EQ(read_file(target), all);
  std::cout << round << " hard kills; " << served << " ranges served during the interrupted runs\n";
}

}  // namespace
}  // namespace fluxa::test
