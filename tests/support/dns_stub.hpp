#pragma once
// A loopback DNS server for tests: answers A queries for one name with 127.0.0.1, and
// nothing (no error, no records) for anything else.
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

namespace fluxa::test {

class DnsStub {
 public:
  explicit DnsStub(std::string name);
  ~DnsStub();
  std::uint16_t port() const { return port_; }
  int queries() const { return queries_.load(); }

 private:
  void serve();

  std::string name_;
  boost::asio::io_context io_;
  boost::asio::ip::udp::socket socket_;
  std::uint16_t port_ = 0;
  std::atomic<int> queries_{0};
  std::thread thread_;
};

}  // namespace fluxa::test
