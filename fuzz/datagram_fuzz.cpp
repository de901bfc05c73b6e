// A datagram at the engine's UDP port while it is logged in, sharing one file and downloading
// another: decryption, the packet checks, the dispatcher, and the upload and download tasks
// behind it. Selector 0 encrypts the input first, as a peer would, so the fuzzer gets past
// the envelope; other selectors feed the bytes as they came.
#include <fstream>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "config/config.hpp"
#include "fuzz_env.hpp"
#include "net/frame.hpp"
#include "net/network_session.hpp"
#include "net/session_states.hpp"
#include "transfer/download_task.hpp"
#include "platform/md5.hpp"

namespace {

namespace asio = boost::asio;
using namespace fluxa;

// The engine's activities run only while an input is processed, on this thread: nothing runs
// on when libFuzzer ends the process, so exit never races a running activity.
struct Engine {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::shared_ptr<net::NetworkSession> session;
  asio::ip::udp::endpoint peer{asio::ip::make_address_v4("127.0.0.1"), 9};

  Engine() {
    const auto& root = fuzz::sandbox();
    config::Config c;
    c.p2s_server = c.p2p_tcp_server = c.p2p_udp_server = "127.0.0.1";
    c.p2s_port = 9;
    c.p2p_udp_port = 9;  // discard: nothing answers, nothing leaves the machine
    if (!config::save_config_to(root / "config.json", c) || !config::load_config_from(root / "config.json"))
      std::abort();
    auto s = net::NetworkSession::create(io.get_executor());
    if (!s) std::abort();
    session = *s;
    session->compare_and_replace_state(session->state(), net::make_login_state(session));

    // A shared file: block requests and hole punches reach its upload task.
    Bytes shared(5000, 0x5A);
    {
      std::ofstream(root / "shared.bin", std::ios::binary).write(reinterpret_cast<const char*>(shared.data()), 5000);
    }
    session->add_upload_task(1, md5(shared), (root / "shared.bin").string(), "http://media/shared", shared.size());

    // A download: data packets, version records and search replies reach its task.
    auto q = std::make_shared<query::QueryResponse>();
    q->file_size = 70000;
    q->full_hash = md5(Bytes(70000, 1));
    q->part_hash.assign(32, 0);
    auto created = run(asio::co_spawn(io,
                                      transfer::DownloadTask::create(session->local_user_info(), session->server_control(),
                                                                     q, session->get_udp_session(), root / "download.bin", 2),
                                      asio::use_future));
    if (!created) std::abort();
    session->download_tasks.insert_or_assign(q->full_hash, *created);
  }

  template <class T>
  T run(std::future<T> f) {
    while (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_one_for(std::chrono::milliseconds(10));
    io.poll();  // what the activity handed on (a data packet's processing, say) runs too
    return f.get();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Engine* engine = new Engine;  // lives for the whole run: its loops keep going
  auto [selector, rest] = fuzz::select(data, size);
  Bytes datagram(rest.begin(), rest.end());
  if (selector % 2 == 0) {
    net::Datagram framed;
    if (!net::frame_data(datagram, framed)) return 0;
    auto bytes = framed.bytes();
    datagram.assign(bytes.begin(), bytes.end());
  }
  engine->run(asio::co_spawn(engine->io, engine->session->process_datagram(std::move(datagram), engine->peer),
                             asio::use_future));
  return 0;
}
