#pragma once
// A peer-network client built from the engine's UdpSession, for tests.
#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include "net/udp_session.hpp"

namespace fluxa::test {

struct ReceivedPacket {
  net::TCMDHeader header;
  Bytes record;  // empty for a data packet
  Bytes data_packet;
  boost::asio::ip::udp::endpoint from;
};

class NetNode {
 public:
  // The registration server is 127.0.0.1:registration_port.
  explicit NetNode(std::uint16_t registration_port);
  ~NetNode();

  net::UdpSession& session() { return *session_; }
  const std::shared_ptr<net::UdpSession>& session_ptr() const { return session_; }
  boost::asio::any_io_executor executor() { return io_.get_executor(); }
  boost::asio::ip::udp::endpoint endpoint() const {
    return {boost::asio::ip::make_address_v4("127.0.0.1"), port()};
  }
  net::LocalUserInfo& me() { return *me_; }
  net::ServerControl& control() { return *control_; }
  std::uint16_t port() const { return session_->local_address().port(); }

  // The next datagram that unscrambles, or nothing after the time-out.
  std::optional<ReceivedPacket> receive(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Receives until a record with this command arrives.
  std::optional<ReceivedPacket> receive_command(net::Command cmd,
                                                std::chrono::milliseconds timeout = std::chrono::seconds(5));

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{io_.get_executor()};
  std::shared_ptr<net::LocalUserInfo> me_ = std::make_shared<net::LocalUserInfo>();
  std::shared_ptr<net::ServerControl> control_ = std::make_shared<net::ServerControl>();
  std::shared_ptr<net::SharedServerInfo> info_;
  std::shared_ptr<net::UdpSession> session_;
  std::thread thread_;
};

// Registers with the tracker the node was built for, learns the relay and logs in, as the
// engine does (the register request is repeated: a datagram may be lost). False on a failure.
bool join_network(NetNode& n);

}  // namespace fluxa::test
