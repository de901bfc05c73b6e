/*
 * Serves one file to peers over UDP. process_cmd sends hole-punch requests to answer_hole_punch,
 * which replies accepted or refused depending on the file's size. Data requests go to
 * queue_block_requests, which parses block indexes into the shared request queue. A detached
 * block_sender coroutine drains that queue in batches of up to 64, reads 1024-byte blocks on the
 * blocking pool and sends them grouped by peer. The destructor closes the queue, which ends that
 * coroutine once it has drained; a second detached loop just polls each second until the task is
 * gone.
 */
#include "transfer/upload_task.hpp"

#include <chrono>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "config/task_store.hpp"
#include "platform/file.hpp"
#include "util/log.hpp"
#include "util/runtime.hpp"
#include "util/utf8.hpp"

namespace fluxa::transfer {
namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using net::Command;
using UploadBlockRequest = UploadTask::BlockRequest;

// The function-local static fetches the logger once, on the first call.
auto logger() {
  static auto l = log::get("fluxa::task::p2p::upload_task");
  return l;
}


// Holds only a weak pointer, so the loop never keeps the task alive. It wakes each second and ends
// the first time it finds the task destroyed; the wait result is taken as a tuple, so an aborted
// wait does not throw.
asio::awaitable<void> liveness_loop(std::weak_ptr<UploadTask> weak) {
  for (;;) {
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::seconds(1));
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    if (weak.expired()) {
      logger()->debug("任务被删除");
      co_return;
    }
  }
}

// Everything block_sender needs, held by value so the loop does not touch the UploadTask. The
// shared file and session live as long as the loop.
struct BlockSender {
  std::shared_ptr<AsyncQueue<UploadBlockRequest>> requests;
  std::shared_ptr<platform::File> file;
  std::filesystem::path file_path;
  net::FileHash file_hash;
  std::uint64_t file_size;
  std::shared_ptr<net::UdpSession> session;
};

struct ReadBlock {
  UploadBlockRequest request;
  Result<std::vector<std::uint8_t>> bytes;
};

// Reads the blocks, one read call for each run of consecutive indexes (a window is usually one
// run). A read may return fewer bytes: the blocks past its end get what is left, maybe nothing.
std::vector<ReadBlock> read_blocks(const platform::File& f, const std::vector<UploadBlockRequest>& wanted) {
  std::vector<ReadBlock> out;
  out.reserve(wanted.size());
  std::vector<std::uint8_t> run_buf;
  // Indexes 4, 5, 6, 9 form the runs [4..6] and [9]; the first run reads 3072 bytes at offset
  // 4096.
  for (std::size_t first = 0; first < wanted.size();) {
    std::size_t end = first + 1;
    while (end < wanted.size() && wanted[end].index == wanted[end - 1].index + 1) ++end;
    run_buf.assign((end - first) * 1024, 0);
    // Without the widening, indexes from 4194304 up would overflow 32 bits when multiplied by
    // 1024.
    auto n = f.read_some_at(std::uint64_t{wanted[first].index} * 1024, run_buf);  // 64-bit offset
    for (std::size_t i = first; i < end; ++i) {
      // When the read fails, every block in the run gets that same error.
      if (!n) {
        out.push_back(ReadBlock{wanted[i], n.error()});
        continue;
      }
      // With a 3-block run and 2500 bytes read, the slices are 0–1024, 1024–2048 and 2048–2500.
      // With 1500 bytes read, the third block gets from = to = 1500, so it is empty.
      std::size_t from = std::min<std::size_t>((i - first) * 1024, *n);
      std::size_t to = std::min<std::size_t>(from + 1024, *n);
      out.push_back(ReadBlock{wanted[i], std::vector<std::uint8_t>(run_buf.begin() + static_cast<std::ptrdiff_t>(from),
                                                                   run_buf.begin() + static_cast<std::ptrdiff_t>(to))});
    }
    first = end;
  }
  return out;
}

// Sends the blocks read, those for the same peer in a row together.
void send_blocks(net::UdpSession& session, const net::FileHash& hash, const std::vector<ReadBlock>& blocks) {
  std::vector<net::UdpSession::UploadBlock> group;
  // Points into the blocks vector, which outlives both the loop and flush.
  const udp::endpoint* to = nullptr;
  auto flush = [&] {
    if (!group.empty()) session.send_upload_read_data(*to, hash, group);
    group.clear();
  };
  for (const auto& b : blocks) {
    // A failed read is logged and skipped without ending the current group.
    if (!b.bytes) {
      logger()->debug("Failed to read from file: {}", b.bytes.error().message);
      continue;
    }
    logger()->debug("Bytes read: {}", b.bytes->size());
    // A change of peer sends the group gathered so far, so blocks for one peer that are not
    // adjacent go out in separate sends.
    if (to != nullptr && *to != b.request.to) flush();
    to = &b.request.to;
    group.push_back({b.request.index, *b.bytes});
  }
  // Sends the last group; when no block was readable, nothing is sent.
  flush();
}

// Requests are taken in order; those already waiting are read together in one trip to the
// blocking pool, then answered.
asio::awaitable<void> block_sender(BlockSender s) {
  for (;;) {
    // An empty result comes only after the queue is closed and drained, and that ends the loop.
    auto first = co_await s.requests->pop();
    if (!first) co_return;
    std::vector<UploadBlockRequest> batch{*first};
    // One awaited request plus up to 63 that are already waiting, so at most 64 per batch.
    while (batch.size() < 64) {
      auto more = s.requests->try_pop();
      if (!more) break;
      batch.push_back(*more);
    }
    std::vector<UploadBlockRequest> wanted;
    const bool debug = logger()->should_log(spdlog::level::debug);
    for (const auto& req : batch) {
      if (debug)
        logger()->debug("Reading from index: {}, file_size:{}, file_path: {}", req.index, s.file_size, path_to_utf8(s.file_path));
      // With file_size 2048, indexes 0 and 1 pass; index 2 starts at offset 2048 and is dropped.
      if (std::uint64_t{req.index} * 1024 >= s.file_size) {
        logger()->debug("Block index out of range: {}", req.index);
        continue;
      }
      wanted.push_back(req);
    }
    // Copies the file pointer and the indexes into the lambda and names it before the co_await, as
    // run_blocking requires.
    auto read_all = [file = s.file, wanted] { return read_blocks(*file, wanted); };
    auto blocks = co_await rt::run_blocking(std::move(read_all));
    // Runs on the coroutine's own executor again, because run_blocking posts back there before
    // returning.
    send_blocks(*s.session, s.file_hash, blocks);
  }
}

}  // namespace

net::Client2ClientRspSetSumId hole_punch_reply(const net::FileHash& hash, const std::filesystem::path& path,
                                               std::uint64_t expected_size, std::uint64_t my_user_id,
                                               std::uint8_t echo) {
  net::Client2ClientRspSetSumId r;
  r.file_hash = hash;
  r.user_id = my_user_id;
  r.echo = echo;
  std::error_code ec;
  // The error_code overload of file_size reports failure through ec instead of throwing, and a
  // failure makes the reply refuse.
  std::uint64_t size = config::file_exists(path) ? std::filesystem::file_size(path, ec) : 0;
  // With an expected size of 5000 and a 4999-byte file, the reply is refused and carries file_size
  // 0.
  bool accepted = config::file_exists(path) && !ec && size == expected_size;
  r.file_size = accepted ? size : 0;
  r.refused = accepted ? 0 : 1;
  return r;
}

// The unique mapping becomes shared and const here, so mapping() can hand out copies.
UploadTask::UploadTask(std::uint32_t task_id, net::FileHash file_hash, std::filesystem::path file_path,
                       std::string url, std::uint64_t file_size, std::unique_ptr<platform::FileMapping> map,
                       std::shared_ptr<AsyncQueue<BlockRequest>> requests)
    : file_map_(std::move(map)),
      file_path_(std::move(file_path)),
      url_(std::move(url)),
      request_tx_(std::move(requests)),
      file_hash_(file_hash),
      file_size_(file_size),
      task_id_(task_id) {}

// The block sender finishes what is queued, then ends.
UploadTask::~UploadTask() { request_tx_->close(); }

// Each failure returns before any task or loop exists: first the open, then the mapping.
Result<std::shared_ptr<UploadTask>> UploadTask::create(const asio::any_io_executor& ex, std::uint32_t task_id,
                                                       net::FileHash file_hash, std::filesystem::path file_path,
                                                       std::string url, std::uint64_t file_size,
                                                       std::shared_ptr<net::UdpSession> udp_session) {
  auto file = platform::File::open(file_path, platform::File::Mode::ReadWriteCreate);
  if (!file) return file.error();
  auto requests = std::make_shared<AsyncQueue<BlockRequest>>(ex, kRequestQueueCapacity);
  auto map = platform::FileMapping::map(file_path);
  if (!map) return map.error();
  auto task = std::make_shared<UploadTask>(task_id, file_hash, file_path, std::move(url), file_size,
                                           std::move(*map), requests);
  // The shared_ptr converts to the loop's weak_ptr, so this spawn does not extend the task's life.
  asio::co_spawn(ex, liveness_loop(task), asio::detached);
  // The File moves into a shared_ptr so that each batch's read lambda can hold it while it runs on
  // the blocking pool.
  BlockSender sender{requests, std::shared_ptr<platform::File>(std::move(*file)), file_path, file_hash, file_size,
                     std::move(udp_session)};
  asio::co_spawn(ex, block_sender(std::move(sender)), asio::detached);
  return task;
}

// Clamps to the mapping: with size 1000, offset 900 and len 500 give 100 bytes, and offset 1000
// gives none.
std::vector<std::uint8_t> UploadTask::read(std::uint64_t offset, std::uint64_t len) const {
  if (offset >= file_map_->size()) return {};
  std::vector<std::uint8_t> out(std::min<std::uint64_t>(len, file_map_->size() - offset));
  file_map_->copy_out(offset, out);
  return out;
}

// Arguments are taken by value so they stay valid inside the coroutine frame. Other commands are
// only logged.
asio::awaitable<void> UploadTask::process_cmd(Command cmd, Bytes record, udp::endpoint from,
                                              std::uint64_t sender_user_id, std::shared_ptr<net::UdpSession> session) {
  switch (cmd) {
    case Command::Client2ClientReqCheckSumId:
    case Command::ServerRequestCallMeV2:
      answer_hole_punch(cmd, record, from, sender_user_id, *session);
      break;
    case Command::Client2ClientReqGetFileData:
      queue_block_requests(record, from, sender_user_id);
      break;
    default:
      logger()->debug("无法处理命令: {}", net::command_name(cmd));
  }
  co_return;
}

// Either request must have its exact size and parse, otherwise it is dropped without a reply. Its
// echo byte is copied into the reply. For Client2ClientReqCheckSumId the reply goes to the sender;
// for the other command it goes to the address and port carried in the request.
void UploadTask::answer_hole_punch(Command cmd, ByteSpan record, const udp::endpoint& from,
                                   std::uint64_t sender_user_id, net::UdpSession& session) {
  constexpr const char* kUnknown = "  其他用户通过sp传来打洞请求 Server_Request_CallMeV2 未知的数据";
  std::uint8_t echo = 0;
  udp::endpoint reply_to = from;
  if (cmd == Command::Client2ClientReqCheckSumId) {
    if (record.size() != net::Client2ClientReqCheckSumId::kSize) {
      net::report_length_mismatch(net::Client2ClientReqCheckSumId::kName, record.size(),
                                  net::Client2ClientReqCheckSumId::kSize);
      return;
    }
    auto req = net::from_bytes_to_struct<net::Client2ClientReqCheckSumId>(record);
    if (!req) {
      logger()->debug(kUnknown);
      return;
    }
    echo = req->echo;
    logger()->debug("   Client2Client_Req_CheckSUMID 用户ID{},地址{}", sender_user_id, net::endpoint_text(from));
  } else {
    if (record.size() != net::ServerRequestCallMeV2::kSize) {
      net::report_length_mismatch(net::ServerRequestCallMeV2::kName, record.size(), net::ServerRequestCallMeV2::kSize);
      return;
    }
    auto req = net::from_bytes_to_struct<net::ServerRequestCallMeV2>(record);
    if (!req) {
      logger()->debug(kUnknown);
      return;
    }
    echo = req->echo;
    logger()->debug("  其他用户通过sp传来打洞请求 Server_Request_CallMeV2 用户ID{},地址{}", sender_user_id, net::endpoint_text(from));
    reply_to = udp::endpoint(net::from_octets(req->requester_addr), req->requester_port);
  }
  // The reply carries the local user id read from the session at this moment.
  auto reply = hole_punch_reply(file_hash_, file_path_, file_size_, session.local_user_info()->user_id.load(), echo);
  if (cmd == Command::ServerRequestCallMeV2) {
    logger()->debug("   响应打洞请求，传送（Client2Client_Rsp_SetSUMID）到打洞用户ID{},地址{} ,Remoteport={}", sender_user_id,
                    reply_to.address().to_v4().to_uint(), reply_to.port());
  }
  (void)session.send_set_sumid(reply, reply_to);
}

void UploadTask::queue_block_requests(ByteSpan record, const udp::endpoint& from, std::uint64_t sender_user_id) {
  logger()->debug("用户ID{} 向我请求数据Client2Client_Req_GetFileData ,地址{}", sender_user_id, net::endpoint_text(from));
  if (record.size() < net::GetFileDataHead::kSize) return;
  // Byte 28 is taken as the count n of block indexes, so one record lists at most 255 of them.
  std::size_t n = record[28];
  // With n = 3, the record needs kSize + 12 bytes; a shorter record queues nothing.
  if (record.size() < net::GetFileDataHead::kSize + 4 * n) return;
  ByteReader r(record.subspan(net::GetFileDataHead::kSize, 4 * n));
  // The length check guarantees each read succeeds. A push into a full (150) or closed queue is
  // dropped silently.
  for (std::size_t i = 0; i < n; ++i) (void)request_tx_->push(BlockRequest{from, *r.le<std::uint32_t>()});
}

}  // namespace fluxa::transfer
