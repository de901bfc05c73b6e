#pragma once
// Shares one complete file: answers hole-punch requests and sends requested blocks.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "net/udp_session.hpp"
#include "platform/mapping.hpp"
#include "util/async_queue.hpp"
#include "util/result.hpp"

namespace fluxa::transfer {

class UploadTask {
 public:
  static constexpr std::size_t kRequestQueueCapacity = 150;
  struct BlockRequest {
    boost::asio::ip::udp::endpoint to;
    std::uint32_t index;
  };

  // Opens (creating if absent) and maps the file and starts the task's two loops. Fails when
  // the file cannot be opened or mapped.
  static Result<std::shared_ptr<UploadTask>> create(const boost::asio::any_io_executor& ex, std::uint32_t task_id,
                                                    net::FileHash file_hash, std::filesystem::path file_path,
                                                    std::string url, std::uint64_t file_size,
                                                    std::shared_ptr<net::UdpSession> udp_session);
  ~UploadTask();

  std::vector<std::uint8_t> read(std::uint64_t offset, std::uint64_t len) const;
  // The file's mapping, for answers that send straight from it.
  std::shared_ptr<const platform::FileMapping> mapping() const { return file_map_; }
  boost::asio::awaitable<void> process_cmd(net::Command cmd, Bytes record, boost::asio::ip::udp::endpoint from,
                                           std::uint64_t sender_user_id, std::shared_ptr<net::UdpSession> session);

  const std::filesystem::path& file_path() const { return file_path_; }
  const std::string& url() const { return url_; }
  const net::FileHash& file_hash() const { return file_hash_; }
  std::uint64_t file_size() const { return file_size_; }
  std::uint32_t task_id() const { return task_id_; }
  std::atomic<std::uint8_t> announced{0};

  UploadTask(std::uint32_t task_id, net::FileHash file_hash, std::filesystem::path file_path, std::string url,
             std::uint64_t file_size, std::unique_ptr<platform::FileMapping> map,
             std::shared_ptr<AsyncQueue<BlockRequest>> requests);

 private:
  void answer_hole_punch(net::Command cmd, ByteSpan record, const boost::asio::ip::udp::endpoint& from,
                         std::uint64_t sender_user_id, net::UdpSession& session);
  void queue_block_requests(ByteSpan record, const boost::asio::ip::udp::endpoint& from, std::uint64_t sender_user_id);

  std::shared_ptr<const platform::FileMapping> file_map_;
  std::filesystem::path file_path_;
  std::string url_;
  std::shared_ptr<AsyncQueue<BlockRequest>> request_tx_;
  net::FileHash file_hash_;
  std::uint64_t file_size_;
  std::uint32_t task_id_;
};

// The reply to a hole-punch request: accepted with the file's length when the file exists
// with the expected length, refused otherwise.
net::Client2ClientRspSetSumId hole_punch_reply(const net::FileHash& hash, const std::filesystem::path& path,
                                               std::uint64_t expected_size, std::uint64_t my_user_id,
                                               std::uint8_t echo);

}  // namespace fluxa::transfer
