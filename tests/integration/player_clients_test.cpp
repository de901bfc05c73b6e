// Real players' clients (ffmpeg, curl) reading through the playback endpoint while the engine
// downloads: what they decode must equal what they decode from the original file.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "config/task_store.hpp"
#include "storage/geometry.hpp"
#include "support/engine.hpp"
#include "support/http_client.hpp"
#include "support/reference_servers.hpp"
#include "platform/md5.hpp"

namespace fluxa::test {
namespace {

// Prefix of the videos' URLs; b64 and playback_url append a file name to it.
constexpr const char* kPrefix = "http://media.fluxa.test/";

// Copies text into bytes for md5.
Bytes to_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A tracker, a query server over two generated videos (index at the end and at the start), one
// engine seeding both and the player's engine.
class PlayerClients : public ::testing::Test {
 protected:
  // Runs once for the suite: finds both programs and builds the two videos; if either program is
  // missing it returns early and SetUp skips every test.
  static void SetUpTestSuite() {
    ffmpeg_ = find_program("ffmpeg");
    curl_ = find_program("curl");
    if (ffmpeg_.empty() || curl_.empty()) return;
    media_ = new Sandbox;
    // 30 s of H.264/AAC; without +faststart the index ("moov") is written after the data.
    auto made = run_program(ffmpeg_,
                            {"-v", "error", "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25", "-f", "lavfi", "-i",
                             "sine=frequency=440:sample_rate=44100", "-t", "30", "-c:v", "libx264", "-preset",
                             "ultrafast", "-g", "50", "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "64k",
                             (media_->root() / "tail.mp4").string()},
                            media_->root() / "ffmpeg.log");
    // Remuxes with -c copy and moves the index to the front, so both files hold the same coded
    // frames and differ only in layout; their decoded checksums can therefore be compared with the
    // same reference.
    auto moved = run_program(ffmpeg_,
                             {"-v", "error", "-i", (media_->root() / "tail.mp4").string(), "-map", "0", "-c", "copy",
                              "-movflags", "+faststart", (media_->root() / "front.mp4").string()},
                             media_->root() / "ffmpeg.log");
    // Failure is only recorded here; SetUp then fails each test and prints the ffmpeg log.
    videos_ready_ = made.exit_status == 0 && moved.exit_status == 0;
  }
  // media_ is shared by every test in the suite and freed once at the end.
  static void TearDownTestSuite() {
    delete media_;
    media_ = nullptr;
  }

  // Per test: fresh reference servers, a seeder engine holding both videos as finished tasks, and
  // a player engine with debug logging.
  void SetUp() override {
    if (ffmpeg_.empty() || curl_.empty()) GTEST_SKIP() << "ffmpeg and curl are installed by scripts/install-deps";
    ASSERT_TRUE(videos_ready_) << read_file(media_->root() / "ffmpeg.log");
    servers_ = ReferenceServers::start(media_->root(), kPrefix, player_.root());
    ASSERT_TRUE(servers_.up());
    config_ = servers_.config_json();

    // Must come before add_task so the tasks go into the seeder sandbox's store.
    seeder_.use_in_process();
    for (const char* name : {"tail.mp4", "front.mp4"}) {
      auto content = read_file(media_->root() / name);
      auto file = seeder_.home() / name;
      write_file(file, content);
      auto id = config::add_task(file.string(), std::string(kPrefix) + name, md5(to_bytes(content)), content.size(),
                                 config::TaskStatus::Finished);
      ASSERT_TRUE(id.ok());
    }
    seeder_engine_ = start_engine(seeder_, seeder_.root() / "engine", config_);
    ASSERT_NE(seeder_engine_.port, 0);
    // Debug logging writes the block index of each received data packet, which the last test
    // searches for.
    player_engine_ = start_engine(player_, player_.root() / "engine", config_, {{"FLUXA_LOG", "debug"}});
    port_ = player_engine_.port;
    ASSERT_NE(port_, 0);
    // Waits until the player engine answers before setting its download path.
    ASSERT_TRUE(eventually([&] { return http_post(port_, "/api/test").status == 200; }));
    ASSERT_EQ(http_post(port_, "/api/v1/setpath", (player_.home() / "videos").string()).body, "OK");
  }

  std::string b64(const std::string& name) const { return base64url(std::string(kPrefix) + name); }
  std::string playback_url(const std::string& name) const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/p2p/" + b64(name);
  }
  void create(const std::string& name) { ASSERT_EQ(http_post(port_, "/api/v1/create/" + b64(name)).body, "OK"); }
  // Counts a task as finished once get_downloaded_size no longer finds it.
  bool finished(const std::string& name) {
    return http_post(port_, "/api/v1/get_downloaded_size/" + b64(name)).body == "ERR Not Found Task";
  }

  // The frame checksums ffmpeg decodes from `input` (its own "#" comment lines dropped).
  std::vector<std::string> framemd5(const std::string& input, std::vector<std::string> before_input,
                                    std::vector<std::string> after_input) {
    // Order matters to ffmpeg: options before -i apply to the input (such as -ss for seeking),
    // those after it to the output.
    std::vector<std::string> args{"-v", "error"};
    args.insert(args.end(), before_input.begin(), before_input.end());
    args.insert(args.end(), {"-i", input});
    args.insert(args.end(), after_input.begin(), after_input.end());
    // framemd5 writes one line per decoded frame to stdout plus header lines starting with "#";
    // dropping those lets two runs be compared frame by frame.
    args.insert(args.end(), {"-f", "framemd5", "-"});
    auto run = run_program(ffmpeg_, args, player_.root() / "ffmpeg.log");
    std::vector<std::string> frames;
    for (auto& l : run.lines)
      if (!l.empty() && l[0] != '#') frames.push_back(l);
    return frames;
  }
  std::filesystem::path original(const std::string& name) const { return media_->root() / name; }

  // Static so the videos are built once and shared by every test; inline allows defining them in
  // the class.
  static inline std::filesystem::path ffmpeg_, curl_;
  static inline Sandbox* media_ = nullptr;
  static inline bool videos_ready_ = false;
  Sandbox seeder_, player_;
  ReferenceServers servers_;
  std::string config_;
  EngineProcess seeder_engine_, player_engine_;
  // The player engine's HTTP port, used by every request in the tests.
  std::uint16_t port_ = 0;
};

TEST_F(PlayerClients, FfmpegDecodesBothIndexLayoutsAndSeeksWhileDownloading) {
  // The seek comes first, so it lands on a download that is still going on.
  create("tail.mp4");
  // Two seconds of the video stream only, on both sources.
  auto seek_args = std::vector<std::string>{"-t", "2", "-map", "0:v"};
  // -reconnect 1 lets ffmpeg reopen the HTTP input if a connection drops while the engine is still
  // fetching data.
  auto seeked = framemd5(playback_url("tail.mp4"), {"-reconnect", "1", "-ss", "20"}, seek_args);
  // The same seek on the local original is the reference.
  auto seeked_original = framemd5(original("tail.mp4").string(), {"-ss", "20"}, seek_args);
  ASSERT_EQ(seeked_original.size(), 50u);  // 2 s at 25 frames per second
  EXPECT_EQ(seeked, seeked_original) << read_file(player_.root() / "ffmpeg.log");

  for (const char* name : {"tail.mp4", "front.mp4"}) {
    // tail.mp4 already has its task from the seek above; only front.mp4 needs one here.
    if (std::string(name) == "front.mp4") create(name);
    auto played = framemd5(playback_url(name), {"-reconnect", "1"}, {"-map", "0"});
    auto expected = framemd5(original(name).string(), {}, {"-map", "0"});
    // 30 s at 25 frames a second is 750 video frames, so with audio frames the total must exceed
    // 750.
    EXPECT_GT(expected.size(), 750u) << name;  // 750 video frames and the audio frames
    EXPECT_EQ(played, expected) << name << "\n" << read_file(player_.root() / "ffmpeg.log");
  }
  // Decoding may end before the download does, so this waits until both tasks have left the
  // engine's list.
  EXPECT_TRUE(eventually([&] { return finished("tail.mp4") && finished("front.mp4"); }));
}

TEST_F(PlayerClients, CurlFollowingContentRangeReassemblesTheFile) {
  create("front.mp4");
  // Matches a Content-Range line in any letter case, with the CR that may end a dumped header
  // line, and captures start, end and total.
  const std::regex content_range(R"(^content-range: bytes (\d+)-(\d+)/(\d+)\r?$)", std::regex::icase);
  std::string played;
  // size starts at 1 so the loop runs once; the first answer sets the real total.
  std::uint64_t pos = 0, size = 1;
  int requests = 0;
  // Each request asks from pos to the end of the file; the cap of 100 stops the loop if the engine
  // never moves forward.
  while (pos < size && requests++ < 100) {
    auto headers = player_.root() / "headers.txt";
    auto body = player_.root() / "body.bin";
    auto run = run_program(curl_,
                           {"-s", "-H", "Range: bytes=" + std::to_string(pos) + "-", "-D", headers.string(), "-o",
                            body.string(), playback_url("front.mp4")},
                           player_.root() / "curl.log");
    ASSERT_EQ(run.exit_status, 0);
    std::ifstream in(headers);
    std::string line;
    std::smatch m;
    bool found = false;
    while (std::getline(in, line))
      if (std::regex_match(line, m, content_range)) {
        found = true;
        break;
      }
    ASSERT_TRUE(found) << read_file(headers);
    // Each answer must start exactly where the previous one ended.
    ASSERT_EQ(std::stoull(m[1]), pos);
    played += read_file(body);
    // The next request starts after the last byte served: an answer "bytes 0-65535/N" moves pos to
    // 65536.
    pos = std::stoull(m[2]) + 1;
    size = std::stoull(m[3]);
  }
  EXPECT_GT(requests, 2);  // cut to p2p_buf_size: several answers
  EXPECT_EQ(played, read_file(original("front.mp4")));
}

TEST_F(PlayerClients, RequestNearTheEndMovesTheDownloadToTheLastPiece) {
  // Asked before any peer is connected, the last piece is the first one fetched.
  const auto size = std::filesystem::file_size(original("tail.mp4"));
  // Blocks per piece: the piece size divided by the block size.
  const auto piece_blocks = storage::calc_block_size(size) / storage::kBlockSize;
  // First block of the last piece, (number of pieces - 1) × blocks per piece: with 4 pieces of 64
  // blocks it is 192.
  const auto last_piece_start = (storage::calc_block_num_from_file_size(size) - 1) * piece_blocks;
  create("tail.mp4");
  // Asked right after create, before any peer has connected.
  auto tail = http_request(port_, "GET", "/p2p/" + b64("tail.mp4"), "", {{"Range", "bytes=" + std::to_string(size - 100) + "-"}});
  EXPECT_EQ(tail.status, 206);
  EXPECT_EQ(tail.body, read_file(original("tail.mp4")).substr(size - 100));

  // Every data packet received is logged (debug) with its block index.
  auto text = read_file(player_.root() / "engine" / "stderr.log");
  std::smatch m;
  // regex_search returns the first match, the block index of the first data packet received.
  ASSERT_TRUE(std::regex_search(text, m, std::regex("block_index: (\\d+)")));
  EXPECT_EQ(std::stoull(m[1]), last_piece_start);
}

}  // namespace
}  // namespace fluxa::test
