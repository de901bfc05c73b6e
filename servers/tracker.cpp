// The reference registration and relay server of the peer network, on one UDP socket.
//   fluxa-tracker --listen 127.0.0.1:PORT [--sea-file-interval SECONDS] [--forget-after SECONDS]
//                 [--advertise 127.0.0.1:PORT]
// --advertise: the address nodes are told to log in at, when they reach this tracker through a
// forwarder (the tests' impairment relay); its own address otherwise.
#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "listen_arg.hpp"
#include "net/encrypt.hpp"
#include "net/frame.hpp"
#include "net/records.hpp"
#include "util/log.hpp"

namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using Clock = std::chrono::steady_clock;
using namespace fluxa;
using namespace fluxa::net;

struct Options {
  udp::endpoint listen;
  // Defaults: a search interval of 180 and nodes dropped after 600 silent seconds.
  std::uint16_t sea_file_interval = 180;
  std::chrono::seconds forget_after{600};
  std::optional<udp::endpoint> advertise;
};

// Recorded at login: the address the login came from and the local IP the node reported.
struct Node {
  udp::endpoint public_endpoint;
  Ipv4Number local_ip;
  Clock::time_point last_heard;
};

class Tracker {
 public:
  // Must be constructed after the socket is bound, because without --advertise the bound endpoint
  // becomes self_.
  Tracker(udp::socket& socket, Options o) : socket_(socket), options_(std::move(o)) {
    self_ = options_.advertise ? *options_.advertise : socket_.local_endpoint();
  }

  // Per datagram: sweep silent nodes, decrypt in place, skip a five-byte prefix plus the count
  // given in byte 4, keep only packets whose first byte is 1, then decode the header and the
  // record's command.
  void handle(std::span<std::uint8_t> datagram, const udp::endpoint& from) {
    forget_silent_nodes();
    if (!decrypt_data_v2(datagram)) {
      log_->debug("dropped an unreadable datagram from {}", from.address().to_string());
      return;
    }
    auto packet = datagram.subspan(5 + datagram[4]);
    if (packet[0] != 1) return;  // data packets are not for servers
    auto header = decode_fields<TCMDHeader>(packet.first(TCMDHeader::kSize));
    auto record = packet.subspan(TCMDHeader::kSize);
    auto cmd = record_command(record);
    if (!header || !cmd) {
      log_->debug("dropped a packet without a command from {}", from.address().to_string());
      return;
    }
    std::uint64_t sender = header->user_id;
    // Refreshed only when the packet comes from the endpoint recorded at login, so the same id
    // from another address does not keep a node alive.
    if (auto it = nodes_.find(sender); it != nodes_.end() && it->second.public_endpoint == from)
      it->second.last_heard = Clock::now();
    switch (*cmd) {
      case Command::ClientRequestRegister: on_register(record, from); break;
      case Command::ClientRequestDownServerAddrV3: on_down_server_addr(record, from); break;
      case Command::ClientRequestLoginV2: on_login(record, from); break;
      case Command::ClientRequestUpdateFileToSpV3: on_share(record, from); break;
      case Command::ClientRequestSeaFileP2PV4: on_search(record, from, sender); break;
      case Command::ClientRequestTransferCallMe: on_callme(record, from); break;
      default: log_->debug("ignored {} from {}", command_name(*cmd), from.address().to_string()); break;
    }
  }

 private:
  // Replies are framed with 0 as the second argument; a framing failure drops the reply, and send
  // errors are ignored.
  void reply(const Bytes& record, const udp::endpoint& to) {
    Datagram d;
    if (!frame_command(record, 0, d)) return;
    boost::system::error_code ec;
    socket_.send_to(asio::buffer(d.bytes().data(), d.bytes().size()), to, 0, ec);
  }

  // Runs at most once a second; each node silent longer than forget_after is removed with its id
  // from every share set, while hash keys with emptied sets stay in shares_.
  void forget_silent_nodes() {
    auto now = Clock::now();
    if (now - last_sweep_ < std::chrono::seconds(1)) return;
    last_sweep_ = now;
    for (auto it = nodes_.begin(); it != nodes_.end();) {
      if (now - it->second.last_heard > options_.forget_after) {
        for (auto& [hash, holders] : shares_) holders.erase(it->first);
        it = nodes_.erase(it);
      } else {
        ++it;
      }
    }
  }

  // Each request of the exact size gets a new id counting up from 1001; no node is recorded until
  // login.
  void on_register(std::span<const std::uint8_t> record, const udp::endpoint& from) {
    if (record.size() != ClientRequestRegister::kSize) return;
    ServerResponseRegister r;
    r.user_id = next_user_id_++;
    log_->debug("registered {} as {}", from.address().to_string(), r.user_id);
    reply(encode(r), from);
  }

  void on_down_server_addr(std::span<const std::uint8_t> record, const udp::endpoint& from) {
    if (record.size() != ClientRequestDownServerAddrV3::kSize) return;
    ServerResponseDownServerAddrV3 r;
    r.result = 1;
    r.login_type = 1;
    r.upload_downloaded_interval = 60;
    r.upload_downloading_interval = 60;
    r.keep_alive_interval = 180;
    r.max_upload_num_per_packet = 64;
    r.default_sea_file_interval = options_.sea_file_interval;
    r.min_sea_file_interval = 1;
    // Nodes are pointed at self_, the advertised address when one was given.
    r.udp_proxy_addr = to_octets(self_.address().to_v4());
    r.udp_proxy_port = self_.port();
    reply(encode(r), from);
  }

  // Id 0 is refused; a new login replaces any earlier entry for the id, and the reply echoes the
  // datagram's source address and port, which is how a node learns its public endpoint.
  void on_login(std::span<const std::uint8_t> record, const udp::endpoint& from) {
    auto login = from_bytes_to_struct<TUserLoginV2>(record);
    if (!login || login->user_id == 0) return;
    nodes_[login->user_id] = Node{from, login->local_ip, Clock::now()};
    ServerResponseLogin r;
    r.cmd = to_u16(Command::ServerResponseLoginV2);
    r.peer_addr = to_octets(from.address().to_v4());
    r.peer_port = from.port();
    log_->debug("login of {} from {}:{}", login->user_id, from.address().to_string(), from.port());
    reply(encode(r), from);
  }

  void on_share(std::span<const std::uint8_t> record, const udp::endpoint& from) {
    auto req = parse_update_file(record);
    if (!req || req->entries.empty()) return;
    // The id comes from the record's head, not the packet header, and is stored whether or not
    // that id has logged in.
    for (const auto& e : req->entries) shares_[e.file_hash].insert(req->head.user_id);
    ServerResponseUpdateFileToSp r;
    r.cmd = to_u16(Command::ServerResponseUpdateFileToSpV3);
    r.result = 1;
    r.serial = req->head.serial;
    reply(encode(r), from);
  }

  // Counts every logged-in holder except the asker and the record's user_id, but lists no more
  // than kFit; with 3 slots and 5 eligible holders, total_sources is 5 and 3 peers are listed.
  void on_search(std::span<const std::uint8_t> record, const udp::endpoint& from, std::uint64_t asker) {
    auto req = from_bytes_to_struct<TSeaFileInfoV3>(record);
    if (!req) return;
    std::vector<PeerRecord> peers;
    std::uint32_t sources = 0;
    // How many peer entries fit after the head in the largest record.
    constexpr std::size_t kFit = (kMaxRecord - SeaFileP2PV4Head::kSize) / PeerRecord::kSize;
    if (auto it = shares_.find(req->file_hash); it != shares_.end()) {
      for (std::uint64_t id : it->second) {
        auto node = nodes_.find(id);
        if (id == asker || id == req->user_id || node == nodes_.end()) continue;
        ++sources;
        if (peers.size() == kFit) continue;
        PeerRecord p;
        p.user_id = static_cast<std::int64_t>(id);
        p.peer_ip = to_octets(node->second.public_endpoint.address().to_v4());
        p.peer_udp_port = node->second.public_endpoint.port();
        p.local_ip = node->second.local_ip;
        // Every listed holder is reported with progress 100 and the UDP capability.
        p.progress = 100;
        p.capability = kCapabilityUdpV1;
        peers.push_back(p);
      }
    }
    SeaFileP2PV4Head head;
    head.file_hash = req->file_hash;
    head.downloading = 0;
    head.total_sources = sources;
    reply(build_sea_file_reply(head, peers), from);
  }

  // For each named user that is logged in, sends a call carrying the requester's id, address, port
  // and file hash to that node's public endpoint; unknown users are skipped, and the requester
  // gets no reply.
  void on_callme(std::span<const std::uint8_t> record, const udp::endpoint& from) {
    auto req = parse_transfer_callme(record);
    if (!req) return;
    for (const auto& user : req->users) {
      auto node = nodes_.find(user.user_id);
      if (node == nodes_.end()) continue;
      ServerRequestCallMeV2 call;
      call.unread1 = req->head.user_id;
      call.requester_addr = to_octets(from.address().to_v4());
      call.requester_port = from.port();
      call.file_hash = req->head.file_hash;
      call.echo = 0;
      reply(encode(call), node->second.public_endpoint);
    }
  }

  udp::socket& socket_;
  Options options_;
  udp::endpoint self_;
  std::uint64_t next_user_id_ = 1001;
  std::map<std::uint64_t, Node> nodes_;
  // File hash to the ids that announced it.
  std::map<FileHash, std::set<std::uint64_t>> shares_;
  Clock::time_point last_sweep_{};
  std::shared_ptr<spdlog::logger> log_ = log::get("fluxa::tracker");
};

std::optional<Options> parse_args(int argc, char** argv) {
  Options o;
  bool have_listen = false;
  // An even argc means a flag was left without a value.
  if (argc % 2 == 0) return std::nullopt;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i], value = argv[i + 1];
    try {
      if (flag == "--listen") {
        auto ep = servers::parse_listen(value);
        if (!ep) return std::nullopt;
        o.listen = udp::endpoint(ep->address(), ep->port());
        have_listen = true;
      } else if (flag == "--sea-file-interval") {
        o.sea_file_interval = static_cast<std::uint16_t>(std::stoul(value));
      } else if (flag == "--advertise") {
        auto ep = servers::parse_listen(value);
        // An advertised port of 0 is refused, since nodes are sent this port to reach the tracker.
        if (!ep || ep->port() == 0) return std::nullopt;
        o.advertise = udp::endpoint(ep->address(), ep->port());
      } else if (flag == "--forget-after") {
        o.forget_after = std::chrono::seconds(std::stoul(value));
      } else {
        return std::nullopt;
      }
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  if (!have_listen) return std::nullopt;
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  auto options = parse_args(argc, argv);
  if (!options) {
    std::fprintf(stderr,
                 "usage: %s --listen 127.0.0.1:PORT [--sea-file-interval SECONDS] [--forget-after SECONDS] "
                 "[--advertise 127.0.0.1:PORT]\n",
                 argv[0]);
    return 2;
  }
  asio::io_context io;
  udp::socket socket(io);
  boost::system::error_code ec;
  socket.open(udp::v4(), ec);
  if (!ec) socket.bind(options->listen, ec);
  if (ec) {
    std::fprintf(stderr, "cannot listen: %s\n", ec.message().c_str());
    return 1;
  }
  // Bursts from many nodes must not overflow the default buffer.
  socket.set_option(asio::socket_base::receive_buffer_size(4 << 20), ec);
  socket.set_option(asio::socket_base::send_buffer_size(4 << 20), ec);
  auto bound = socket.local_endpoint();
  std::printf("listening on %s:%u\n", bound.address().to_string().c_str(), bound.port());
  std::fflush(stdout);
  Tracker tracker(socket, *options);
  std::array<std::uint8_t, 4096> buf;
  for (;;) {
    udp::endpoint from;
    // One blocking receive at a time; failed receives are skipped, and the loop never returns.
    std::size_t n = socket.receive_from(asio::buffer(buf), from, 0, ec);
    if (ec) continue;
    tracker.handle(std::span(buf.data(), n), from);
  }
}
