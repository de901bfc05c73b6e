/*
 * A UDP relay whose front socket is the tracker's face and which opens one extra socket per node
 * it sees, serving as that node's public address. A node's datagram arriving on the front socket
 * leaves for the tracker from the node's own socket. The tracker's reply on that socket leaves
 * from the front socket, and a datagram one node sends to another's socket leaves from the
 * sender's socket after passing through the faults. Everything runs on one I/O thread, which alone
 * touches tracker_ and by_node_, so set_tracker posts its change. counts_ is read by the test
 * thread under counts_mu_.
 */
#include "support/impairment_relay.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

namespace fluxa::test {

namespace asio = boost::asio;

// A node's public address on the relay: what the tracker and the other nodes see of it.
struct ImpairmentRelay::Mapped {
  // node is where the node really listens, and socket is the address the tracker and other nodes
  // see.
  udp::endpoint node;
  std::shared_ptr<udp::socket> socket;
};

ImpairmentRelay::ImpairmentRelay(Faults faults, unsigned seed)
    : front_(std::make_shared<udp::socket>(io_, udp::endpoint(asio::ip::address_v4::loopback(), 0))),
      faults_(faults),
      gen_(seed) {
  front_port_ = front_->local_endpoint().port();
  // A null owner marks the front socket.
  receive(front_, nullptr);
  thread_ = std::thread([this] { io_.run(); });
}

ImpairmentRelay::~ImpairmentRelay() {
  io_.stop();
  thread_.join();
}

void ImpairmentRelay::set_tracker(udp::endpoint tracker) {
  // Posted so tracker_ changes only on the I/O thread that reads it in receive().
  asio::post(io_, [this, tracker] { tracker_ = tracker; });
}

ImpairmentRelay::Counts ImpairmentRelay::counts() const {
  std::lock_guard lock(counts_mu_);
  return counts_;
}

std::shared_ptr<ImpairmentRelay::Mapped> ImpairmentRelay::mapping_for(const udp::endpoint& node) {
  // A node seen for the first time gets its own socket and receive loop; later lookups return the
  // same mapping. The 4 MiB receive buffer is requested, and any error doing so is ignored.
  auto& m = by_node_[node];
  if (!m) {
    m = std::make_shared<Mapped>();
    m->node = node;
    m->socket = std::make_shared<udp::socket>(io_, udp::endpoint(asio::ip::address_v4::loopback(), 0));
    boost::system::error_code ec;
    m->socket->set_option(asio::socket_base::receive_buffer_size(4 << 20), ec);
    receive(m->socket, m);
  }
  return m;
}

// `owner`: the node whose public address `socket` is; none for the tracker's face.
void ImpairmentRelay::receive(std::shared_ptr<udp::socket> socket, std::shared_ptr<Mapped> owner) {
  auto buf = std::make_shared<std::vector<std::uint8_t>>(65536);
  auto from = std::make_shared<udp::endpoint>();
  socket->async_receive_from(asio::buffer(*buf), *from, [this, socket, owner, buf, from](auto ec, std::size_t n) {
    if (ec == asio::error::operation_aborted) return;
    if (!ec) {
      buf->resize(n);
      // The tracker is checked first. On the front socket it has no owner, so such a datagram is
      // dropped.
      if (*from == tracker_) {
        // The tracker answering a node: it comes from the tracker's face.
        if (owner) forward(front_, buf, owner->node, false);
      } else {
        // Creates a mapping for a node sending from an unknown endpoint.
        auto sender = mapping_for(*from);
        if (!owner)
          forward(sender->socket, buf, tracker_, false);  // a node to the tracker, from its public address
        else
          forward(sender->socket, buf, owner->node, true);  // node to node
      }
    }
    // Re-arms the receive after every datagram, including failed ones, until cancellation.
    receive(socket, owner);
  });
}

void ImpairmentRelay::forward(const std::shared_ptr<udp::socket>& via, std::shared_ptr<std::vector<std::uint8_t>> bytes,
                              const udp::endpoint& to, bool impair) {
  int copies = 1;
  bool hold = false;
  // Three independent draws are made under counts_mu_, which also serialises gen_. A drop returns
  // before the other two, so with the defaults about 10% vanish, and the rest are duplicated and
  // held back with 5% each, possibly both.
  if (impair) {
    std::uniform_real_distribution<double> chance(0.0, 1.0);
    std::lock_guard lock(counts_mu_);
    ++counts_.between_nodes;
    if (chance(gen_) < faults_.drop) {
      ++counts_.dropped;
      return;
    }
    if (chance(gen_) < faults_.duplicate) {
      ++counts_.duplicated;
      copies = 2;
    }
    if (chance(gen_) < faults_.hold_back) {
      ++counts_.held_back;
      hold = true;
    }
  }
  auto send = [via, bytes, to, copies] {
    boost::system::error_code ec;
    for (int i = 0; i < copies; ++i) via->send_to(asio::buffer(*bytes), to, 0, ec);
  };
  if (!hold) {
    send();
    return;
  }
  // The timer's shared_ptr is captured by its handler, keeping it alive until the 3 ms wait ends
  // and the held copies are sent.
  auto timer = std::make_shared<asio::steady_timer>(io_, std::chrono::milliseconds(3));
  timer->async_wait([timer, send](auto) { send(); });
}

}  // namespace fluxa::test
