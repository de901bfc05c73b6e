#pragma once
// The node's one UDP endpoint: a queue of records with a single sender that frames and
// scrambles them, direct sends of data packets, and the rate counters.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "net/node_info.hpp"
#include "net/records.hpp"
#include "net/speed_limit.hpp"
#include "platform/udp.hpp"
#include "util/async_queue.hpp"
#include "util/result.hpp"

namespace fluxa::net {

// The socket with a lock for its (non-blocking, never awaited) sends, so that the sender, the
// data path and the receive loop can share it across threads.
struct SharedSocket {
  explicit SharedSocket(boost::asio::ip::udp::socket s) : socket(std::move(s)) {}
  boost::asio::ip::udp::socket socket;
  std::mutex send_mutex;
  Status send_to(std::span<const std::uint8_t> bytes, const boost::asio::ip::udp::endpoint& to);
  Status send_all(std::span<const std::span<const std::uint8_t>> datagrams, const boost::asio::ip::udp::endpoint& to);
};

class UdpSession {
 public:
  using udp = boost::asio::ip::udp;
  struct Outgoing {
    udp::endpoint destination;
    Bytes record;
  };

  // Socket buffers asked for; the kernel grants what its limits allow.
  static constexpr int kSocketBufferBytes = 4 << 20;

  static Result<std::shared_ptr<UdpSession>> create(const boost::asio::any_io_executor& ex,
                                                    std::shared_ptr<LocalUserInfo> local_user_info,
                                                    std::shared_ptr<SharedServerInfo> server_info,
                                                    std::shared_ptr<ServerControl> server_control);
  ~UdpSession();

  udp::endpoint local_address() const { return local_address_; }
  boost::asio::any_io_executor executor() const { return socket_->socket.get_executor(); }
  const std::shared_ptr<SpeedLimit>& speed_limit() const { return speed_limit_; }
  const std::shared_ptr<LocalUserInfo>& local_user_info() const { return local_user_info_; }

  boost::asio::awaitable<Result<std::pair<std::size_t, udp::endpoint>>> recv_from(std::span<std::uint8_t> buffer);
  // Takes up to buffers.size() datagrams that are already waiting, without waiting for one;
  // how many came. Only for the one reader that also calls recv_from, between its calls.
  std::size_t try_recv_many(std::span<std::span<std::uint8_t>> buffers, std::span<platform::ReceivedDatagram> out);

  // Queues a record for the sender.
  Status send_cmd(const udp::endpoint& destination, Bytes record);
  // Envelope and immediate send of a data packet; counts its datagram as upload.
  Status send_data(std::span<const std::uint8_t> packet, const udp::endpoint& destination);
  void send_upload_read_data(const udp::endpoint& destination, const FileHash& file_hash, std::uint32_t block_index,
                             std::span<const std::uint8_t> block);
  struct UploadBlock {
    std::uint32_t index = 0;
    std::span<const std::uint8_t> bytes;
  };
  // The same for several blocks to one peer, sent together.
  void send_upload_read_data(const udp::endpoint& destination, const FileHash& file_hash,
                             std::span<const UploadBlock> blocks);

  Status send_user_register();
  Status send_query_up_info_v3();
  Status send_user_login_udp_v2();
  Status send_cmd_upload_file(std::uint32_t serial, const std::vector<ShareEntry>& entries);
  Status send_cmd_transfer_callme(const std::vector<TCallUser>& users, const FileHash& file_hash,
                                  std::uint64_t file_size);
  Status send_cmd_handshake(const FileHash& file_hash, std::uint64_t file_size, std::uint32_t peer_addr_held,
                            std::uint16_t peer_port);
  Status send_version(const FileHash& file_hash, std::uint32_t peer_addr_held, std::uint16_t peer_port, Command cmd);
  Status send_set_sumid(const Client2ClientRspSetSumId& reply, const udp::endpoint& destination);

  udp::endpoint relay_server() const;
  udp::endpoint registration_server() const;

  UdpSession(udp::socket socket, std::shared_ptr<LocalUserInfo> local_user_info,
             std::shared_ptr<SharedServerInfo> server_info, std::shared_ptr<ServerControl> server_control);

 private:
  std::shared_ptr<SharedSocket> socket_;
  udp::endpoint local_address_;
  std::shared_ptr<LocalUserInfo> local_user_info_;
  std::shared_ptr<SharedServerInfo> server_info_;
  std::shared_ptr<ServerControl> server_control_;
  std::shared_ptr<AsyncQueue<Outgoing>> send_queue_;
  std::shared_ptr<SpeedLimit> speed_limit_;
};

// One command packet: framing and the socket send. Errors: "data too small", "send buffer
// too small", or the socket's.
Status send_packet(SharedSocket& socket, std::uint64_t user_id, std::span<const std::uint8_t> record,
                   const boost::asio::ip::udp::endpoint& destination);

}  // namespace fluxa::net
