// The Windows build of the engine under Wine, in a fresh prefix whose user has a Chinese name:
// start-up, the single-instance lock, the control routes, and a download from Linux seeders
// through the Linux reference servers that ffmpeg plays through its playback endpoint.
// Run by scripts/test with FLUXA_WINDOWS_EXE naming build-windows/fluxa.exe.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "config/task_store.hpp"
#include "platform/md5.hpp"
#include "support/engine.hpp"
#include "support/http_client.hpp"
#include "support/reference_servers.hpp"

namespace fluxa::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kUser = "测试用户";
constexpr const char* kPrefix = "http://media.fluxa.test/";
constexpr const char* kRunning = "Server running at http://127.0.0.1:";

class WindowsEngine : public ::testing::Test {
 protected:
  // Runs once for the suite. wine_home_ is created even when the executable or wine is missing,
  // because wine_env() and TearDownTestSuite use it unconditionally; prefix_ready_ turns true only
  // if wineboot exits 0 within 180 s, and SetUp reports the wineboot log otherwise.
  static void SetUpTestSuite() {
    const char* exe = std::getenv("FLUXA_WINDOWS_EXE");
    if (exe != nullptr) exe_ = std::filesystem::absolute(exe);
    wine_ = find_program("wine");
    winepath_ = find_program("winepath");
    ffmpeg_ = find_program("ffmpeg");
    wine_home_ = new Sandbox;
    if (exe_.empty() || wine_.empty()) return;
    // A prefix of its own, made once for the suite (about ten seconds).
    Process boot(wine_, {"wineboot", "-i"}, wine_env(), wine_home_->root() / "wineboot.log");
    prefix_ready_ = boot.wait_exit(180s) == 0;
  }

  // wineserver -k gets the same WINEPREFIX through wine_env(), so it ends this prefix's server. It
  // tries the fixed path first and falls back to a PATH lookup.
  static void TearDownTestSuite() {
    if (!wine_.empty()) {
      // Stops this prefix's server only.
      std::filesystem::path wineserver = "/usr/lib/wine/wineserver";
      if (!std::filesystem::exists(wineserver)) wineserver = find_program("wineserver");
      Process stop(wineserver, {"-k"}, wine_env(), wine_home_->root() / "wineserver.log");
      (void)stop.wait_exit(30s);
    }
    delete wine_home_;
    wine_home_ = nullptr;
  }

  // Each test fails here with a message naming what is missing rather than later inside wine.
  void SetUp() override {
    ASSERT_FALSE(exe_.empty()) << "FLUXA_WINDOWS_EXE must name the Windows engine (scripts/build-windows)";
    ASSERT_TRUE(std::filesystem::exists(exe_)) << exe_;
    ASSERT_FALSE(wine_.empty()) << "wine is installed by scripts/install-deps";
    ASSERT_TRUE(prefix_ready_) << read_file(wine_home_->root() / "wineboot.log");
  }

  // Every wine, winepath and wineserver call gets this environment, so all of them share one
  // prefix inside the suite sandbox. WINEDEBUG silences wine's own tracing, and the DLL overrides
  // disable mscoree and mshtml. FLUXA_LOG=debug makes the engine log the quoted paths that
  // logged_path reads.
  static std::map<std::string, std::string> wine_env() {
    return {{"WINEPREFIX", (wine_home_->root() / "prefix").string()},
            {"WINEDEBUG", "-all"},
            {"WINEDLLOVERRIDES", "mscoree,mshtml="},
            {"USER", kUser},
            {"LOGNAME", kUser},
            {"FLUXA_LOG", "debug"},
            {"FLUXA_ROUTE_PROBE", "127.0.0.1:9"}};
  }

  // The Windows engine from its own folder with `config_json` beside it.
  EngineProcess start_windows_engine(const std::filesystem::path& dir, const std::string& config_json) {
    // The executable is copied next to config.json so the engine starts from its own folder; the
    // copy overwrites one left by an earlier call on the same folder.
    std::filesystem::create_directories(dir);
    auto exe = dir / "fluxa.exe";
    std::filesystem::copy_file(exe_, exe, std::filesystem::copy_options::overwrite_existing);
    write_file(dir / "config.json", config_json);
    EngineProcess e;
    e.process = std::make_unique<Process>(wine_, std::vector<std::string>{exe.string()}, wine_env(), dir / "stderr.log");
    // port stays 0 if no startup line arrives within 60 s, which callers assert on.
    if (auto line = e.process->wait_for_line(kRunning, 60s)) e.port = port_from_line(*line);
    return e;
  }

  // A Windows path as a path of this system.
  std::filesystem::path unix_path(const std::string& windows_path) {
    // winepath -u prints the path of this system; the first output line is taken, and an empty
    // path means it printed nothing.
    Process run(winepath_, {"-u", windows_path}, wine_env(), wine_home_->root() / "winepath.log");
    run.wait_for_end_of_output(60s);
    auto lines = run.lines();
    return lines.empty() ? std::filesystem::path() : std::filesystem::path(lines.front());
  }

  // The Windows path the engine logged after `prefix`, in its quoted debug form.
  static std::string logged_path(const std::filesystem::path& stderr_log, const std::string& prefix) {
    std::ifstream in(stderr_log);
    for (std::string line; std::getline(in, line);) {
      // Only a prefix followed directly by a double quote matches, and the first matching line
      // wins; an empty result lets callers poll until the line appears.
      auto at = line.find(prefix + "\"");
      if (at == std::string::npos) continue;
      std::string quoted = line.substr(at + prefix.size() + 1);
      std::string path;
      for (std::size_t i = 0; i < quoted.size() && quoted[i] != '"'; ++i) {
        // A backslash escapes the next character, so "C:\\a\\b" yields C:\a\b. A backslash that is
        // the last character is kept as it is.
        if (quoted[i] == '\\' && i + 1 < quoted.size()) ++i;
        path += quoted[i];
      }
      return path;
    }
    return {};
  }

  // These are shared by the whole suite and set in SetUpTestSuite. sb_ is per test, while
  // wine_home_ outlives every test because it holds the prefix.
  static inline std::filesystem::path exe_, wine_, winepath_, ffmpeg_;
  static inline Sandbox* wine_home_ = nullptr;
  static inline bool prefix_ready_ = false;
  Sandbox sb_;
};

TEST_F(WindowsEngine, StartsLocksAnswersAndRefusesASecondInstance) {
  auto engine = start_windows_engine(sb_.root() / "engine", loopback_config_json());
  ASSERT_NE(engine.port, 0) << read_file(sb_.root() / "engine" / "stderr.log");
  const auto port = engine.port;
  // Waits until the control server actually answers, not just until the startup line has been
  // printed.
  ASSERT_TRUE(eventually([&] { return http_post(port, "/api/test").status == 200; }));

  // The lock file sits in the user's temporary folder and holds the port.
  ASSERT_TRUE(eventually([&] { return !logged_path(sb_.root() / "engine" / "stderr.log", "Lock file: ").empty(); }));
  // Read again after the poll, which only proved the line exists.
  auto lock_windows = logged_path(sb_.root() / "engine" / "stderr.log", "Lock file: ");
  // The user's name must appear as a whole path segment.
  EXPECT_NE(lock_windows.find(std::string("\\") + kUser + "\\"), std::string::npos) << lock_windows;
  auto lock = unix_path(lock_windows);
  ASSERT_TRUE(std::filesystem::exists(lock)) << lock_windows << " -> " << lock;
  // The lock file holds the port as decimal text and nothing else.
  EXPECT_EQ(read_file(lock), std::to_string(port));

  // The second engine has its own folder but the same prefix and user, so it finds the same lock
  // file. It is expected to print the message and exit with status 0 rather than serve.
  auto second = start_windows_engine(sb_.root() / "second", loopback_config_json());
  EXPECT_EQ(second.process->wait_exit(60s), 0);
  // Windows text-mode output ends its lines with CR LF.
  auto lines = second.process->lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.starts_with("Another instance is already running."); }));

  // Control routes, with a save folder whose name needs more than one code page.
  const std::string folder = std::string("C:\\users\\") + kUser + "\\视频\\";
  // The path must come back byte for byte from getpath, trailing backslash included.
  EXPECT_EQ(http_post(port, "/api/v1/setpath", folder).body, "OK");
  EXPECT_EQ(http_post(port, "/api/v1/getpath").body, folder);
  EXPECT_EQ(http_post(port, "/api/v1/set_p2p_buf_size", "20").body, "OK");
  // An unknown URL yields this body rather than an HTTP error, and the download test later relies
  // on the same reply.
  EXPECT_EQ(http_post(port, "/api/v1/get_downloaded_size/" + base64url("http://nowhere.test/a.mp4")).body,
            "ERR Not Found Task");
  EXPECT_EQ(http_post(port, "/no/such/route").status, 404);

  // The engine answers OK before it exits, and its exit status must then be 0.
  EXPECT_EQ(http_post(port, "/api/exit").body, "OK");
  EXPECT_EQ(engine.process->wait_exit(30s), 0);
}

TEST_F(WindowsEngine, DownloadsFromLinuxSeedersWhileFfmpegPlaysIt) {
  ASSERT_FALSE(ffmpeg_.empty()) << "ffmpeg is installed by scripts/install-deps";
  Sandbox media;
  const auto video = media.root() / "clip.mp4";
  // 20 s at 25 fps gives 500 video frames with a keyframe every 50; the AAC audio adds more
  // frames, so the framemd5 listing holds more than 500 lines.
  auto made = run_program(ffmpeg_,
                          {"-v", "error", "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25", "-f", "lavfi", "-i",
                           "sine=frequency=440:sample_rate=44100", "-t", "20", "-c:v", "libx264", "-preset", "ultrafast",
                           "-g", "50", "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "64k", video.string()},
                          media.root() / "ffmpeg.log");
  ASSERT_EQ(made.exit_status, 0) << read_file(media.root() / "ffmpeg.log");
  const std::string content = read_file(video);
  const std::string url = std::string(kPrefix) + "clip.mp4";

  // The reference servers serve media.root() under kPrefix. config_json() is the configuration
  // every engine in this test is given, Linux seeders and Windows engine alike.
  auto servers = ReferenceServers::start(media.root(), kPrefix, sb_.root());
  ASSERT_TRUE(servers.up());
  const std::string config = servers.config_json();

  Sandbox seeders[2];
  EngineProcess seeder_engines[2];
  for (int i = 0; i < 2; ++i) {
    // use_in_process comes before add_task, which takes no sandbox, so the task is recorded for
    // this seeder's sandbox. It is marked Finished with the clip's MD5 and size.
    seeders[i].use_in_process();
    auto file = seeders[i].home() / "clip.mp4";
    write_file(file, content);
    auto id = config::add_task(file.string(), url, md5(Bytes(content.begin(), content.end())), content.size(),
                               config::TaskStatus::Finished);
    ASSERT_TRUE(id.ok());
    seeder_engines[i] = start_engine(seeders[i], seeders[i].root() / "engine", config);
    ASSERT_NE(seeder_engines[i].port, 0);
  }

  // The Windows engine starts without the file, so whatever it plays or writes has to come from
  // the seeders.
  auto engine = start_windows_engine(sb_.root() / "engine", config);
  ASSERT_NE(engine.port, 0) << read_file(sb_.root() / "engine" / "stderr.log");
  const auto port = engine.port;
  ASSERT_TRUE(eventually([&] { return http_post(port, "/api/test").status == 200; }));
  const std::string folder = std::string("C:\\users\\") + kUser + "\\视频\\";
  ASSERT_EQ(http_post(port, "/api/v1/setpath", folder).body, "OK");
  // The task is created under the URL itself, base64url-encoded into the path.
  ASSERT_EQ(http_post(port, "/api/v1/create/" + base64url(url)).body, "OK")
      << read_file(sb_.root() / "engine" / "stderr.log");

  // -map 0 hashes every stream, and framemd5 writes to stdout. Lines starting with '#' and empty
  // lines are dropped so only per-frame hashes are compared.
  auto frames = [&](std::vector<std::string> args) {
    for (const char* a : {"-map", "0", "-f", "framemd5", "-"}) args.push_back(a);
    auto run = run_program(ffmpeg_, args, sb_.root() / "ffmpeg.log");
    std::vector<std::string> out;
    for (auto& l : run.lines)
      if (!l.empty() && l[0] != '#') out.push_back(l);
    return out;
  };
  // -reconnect 1 lets ffmpeg reopen the playback stream while the download is still in progress.
  auto played = frames({"-v", "error", "-reconnect", "1", "-i",
                        "http://127.0.0.1:" + std::to_string(port) + "/p2p/" + base64url(url)});
  auto expected = frames({"-v", "error", "-i", video.string()});
  EXPECT_GT(expected.size(), 500u);
  // Equal lists mean every audio and video frame decoded through the engine matches the original.
  EXPECT_EQ(played, expected) << read_file(sb_.root() / "ffmpeg.log");

  // The whole file through the playback endpoint, and the file the engine wrote.
  auto whole = http_request(port, "GET", "/p2p/" + base64url(url), {}, {{"Range", "bytes=0-"}});
  EXPECT_EQ(whole.status, 206);
  EXPECT_TRUE(whole.body == content.substr(0, whole.body.size()) && !whole.body.empty());
  // The test waits, for up to 60 s, until the engine no longer knows the task, and only then
  // inspects the file on disk.
  ASSERT_TRUE(eventually(
      [&] { return http_post(port, "/api/v1/get_downloaded_size/" + base64url(url)).body == "ERR Not Found Task"; },
      60s))
      << read_file(sb_.root() / "engine" / "stderr.log");
  auto written = unix_path(folder) / base64url(url);  // the task is named by its URL
  ASSERT_TRUE(std::filesystem::exists(written)) << written << "\n" << read_file(sb_.root() / "engine" / "stderr.log");
  EXPECT_TRUE(read_file(written) == content) << "the downloaded file differs from the original";
}

}  // namespace
}  // namespace fluxa::test
