#pragma once
// A loopback DNS server for tests, over UDP and TCP on the same port. Knows a few names (A and
// AAAA records, aliases) and answers "no such name" for the rest; can be told to truncate every
// UDP answer, to send a forged answer first, or to fail.
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

namespace fluxa::test {

class DnsStub {
 public:
  enum class Mode {
    Answer,
    TruncateUdp,       // UDP answers carry only the truncation flag; TCP answers in full
    ForgedFirst,       // each UDP answer is preceded by one with another id and a 10.0.0.66 record
    ServerFailure,     // every answer is SERVFAIL
  };

  // `name` gets the A record 127.0.0.1.
  explicit DnsStub(std::string name, Mode mode = Mode::Answer);
  ~DnsStub();

  void add(const std::string& name, boost::asio::ip::address address);
  void alias(const std::string& name, const std::string& target);

  std::uint16_t port() const { return port_; }
  std::string server() const { return "127.0.0.1:" + std::to_string(port_); }
  int queries() const { return queries_.load(); }
  int tcp_queries() const { return tcp_queries_.load(); }

 private:
  std::vector<std::uint8_t> answer(const std::vector<std::uint8_t>& query, bool over_udp);
  void serve_udp();
  void serve_tcp();

  Mode mode_;
  std::mutex mutex_;
  std::map<std::string, std::vector<boost::asio::ip::address>> records_;
  std::map<std::string, std::string> aliases_;
  boost::asio::io_context io_;
  boost::asio::ip::udp::socket udp_;
  boost::asio::ip::tcp::acceptor tcp_;
  std::uint16_t port_ = 0;
  std::atomic<int> queries_{0};
  std::atomic<int> tcp_queries_{0};
  std::thread thread_;
};

}  // namespace fluxa::test
