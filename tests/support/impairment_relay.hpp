#pragma once
// A UDP forwarder that stands in front of the tracker and gives every node a public address of
// its own, as a NAT would: nodes log in through it, so the tracker hands out the relay's
// addresses and all traffic between nodes passes through it. Datagrams between nodes are
// dropped, duplicated and held back (so that later ones overtake them) at the given rates;
// the tracker's own traffic passes untouched.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

namespace fluxa::test {

class ImpairmentRelay {
 public:
  using udp = boost::asio::ip::udp;
  struct Faults {
    double drop = 0.10;
    double duplicate = 0.05;
    double hold_back = 0.05;  // delayed by a few milliseconds
  };
  struct Counts {
    std::uint64_t between_nodes = 0, dropped = 0, duplicated = 0, held_back = 0;
  };

  explicit ImpairmentRelay(Faults faults, unsigned seed = 1);
  ~ImpairmentRelay();
  ImpairmentRelay(const ImpairmentRelay&) = delete;
  ImpairmentRelay& operator=(const ImpairmentRelay&) = delete;

  // The tracker's face: nodes are configured with this port, the tracker advertises it.
  std::uint16_t port() const { return front_port_; }
  void set_tracker(udp::endpoint tracker);
  Counts counts() const;

 private:
  struct Mapped;
  void receive(std::shared_ptr<udp::socket> socket, std::shared_ptr<Mapped> owner);
  std::shared_ptr<Mapped> mapping_for(const udp::endpoint& node);
  void forward(const std::shared_ptr<udp::socket>& via, std::shared_ptr<std::vector<std::uint8_t>> bytes,
               const udp::endpoint& to, bool impair);

  boost::asio::io_context io_;
  std::shared_ptr<udp::socket> front_;
  std::uint16_t front_port_ = 0;
  udp::endpoint tracker_;
  std::map<udp::endpoint, std::shared_ptr<Mapped>> by_node_;
  Faults faults_;
  std::mt19937 gen_;
  mutable std::mutex counts_mu_;
  Counts counts_;
  std::thread thread_;
};

}  // namespace fluxa::test
