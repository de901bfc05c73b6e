/*
 * A loopback DNS server that answers over UDP and TCP on one port number from a single I/O thread.
 * The constructor takes a free UDP port, binds the TCP acceptor to the same number and arms both
 * receive loops before the thread starts running them. answer() builds the reply for both
 * transports from the name and alias maps, which add() and alias() may change from the test thread
 * under mutex_. The mode then shapes that reply: a server failure, an empty truncated UDP reply,
 * or a forged datagram sent ahead of the real one.
 */
#include "support/dns_stub.hpp"

#include <array>
#include <cctype>
#include <memory>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

namespace fluxa::test {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using tcp = asio::ip::tcp;

namespace {

// Writes v big-endian in two bytes, so 0x1C becomes 00 1C.
void put16(std::vector<std::uint8_t>& out, unsigned v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

// Writes the wire form of a name: "a.test" becomes 1 'a' 4 't' 'e' 's' 't' 0, and an empty name is
// the single 0.
void put_name(std::vector<std::uint8_t>& out, const std::string& name) {
  std::size_t start = 0;
  while (start < name.size()) {
    std::size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    out.push_back(static_cast<std::uint8_t>(dot - start));
    out.insert(out.end(), name.begin() + static_cast<std::ptrdiff_t>(start), name.begin() + static_cast<std::ptrdiff_t>(dot));
    start = dot + 1;
  }
  out.push_back(0);
}

// The record is class 1 (IN) with a TTL of 60 seconds, followed by the RDATA length and the RDATA
// itself.
void put_record(std::vector<std::uint8_t>& out, const std::string& owner, unsigned type, const std::vector<std::uint8_t>& rdata) {
  put_name(out, owner);
  put16(out, type);
  put16(out, 1);
  out.insert(out.end(), {0, 0, 0, 60});
  put16(out, static_cast<unsigned>(rdata.size()));
  out.insert(out.end(), rdata.begin(), rdata.end());
}

// Returns 4 bytes for IPv4 and 16 for IPv6, which become the RDATA of an A or AAAA record.
std::vector<std::uint8_t> address_bytes(const asio::ip::address& a) {
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    return {b.begin(), b.end()};
  }
  auto b = a.to_v6().to_bytes();
  return {b.begin(), b.end()};
}

}  // namespace

DnsStub::DnsStub(std::string name, Mode mode)
    : mode_(mode), udp_(io_, udp::endpoint(asio::ip::address_v4::loopback(), 0)), tcp_(io_) {
  // The UDP socket picked the ephemeral port, and the TCP acceptor takes the same number; if that
  // TCP port is in use, bind throws.
  port_ = udp_.local_endpoint().port();
  tcp_.open(tcp::v4());
  tcp_.set_option(tcp::acceptor::reuse_address(true));
  tcp_.bind(tcp::endpoint(asio::ip::address_v4::loopback(), port_));
  tcp_.listen();
  records_[name].push_back(asio::ip::make_address("127.0.0.1"));
  serve_udp();
  serve_tcp();
  // The receive loops are queued before run(), so run() has work and does not return at once.
  thread_ = std::thread([this] { io_.run(); });
}

DnsStub::~DnsStub() {
  // stop() cancels the pending accept and receive, and join() waits for the thread to finish.
  io_.stop();
  thread_.join();
}

void DnsStub::add(const std::string& name, asio::ip::address address) {
  std::lock_guard lock(mutex_);
  records_[name].push_back(address);
}

void DnsStub::alias(const std::string& name, const std::string& target) {
  std::lock_guard lock(mutex_);
  aliases_[name] = target;
}

std::vector<std::uint8_t> DnsStub::answer(const std::vector<std::uint8_t>& query, bool over_udp) {
  // Question: labels up to a zero byte, then type and class.
  std::size_t pos = 12;
  std::string qname;
  while (pos < query.size() && query[pos] != 0) {
    std::size_t len = query[pos++];
    if (pos + len > query.size()) return {};
    if (!qname.empty()) qname += '.';
    qname.append(reinterpret_cast<const char*>(&query[pos]), len);
    pos += len;
  }
  // The name's zero byte plus 4 bytes of type and class must be present. pos sits on that zero
  // byte, so the type is at pos+1 and pos+2.
  if (pos + 5 > query.size()) return {};
  const std::size_t question_end = pos + 5;
  // Names are compared in lower case, so a query for "A.Test" finds "a.test".
  for (auto& c : qname) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const unsigned qtype = static_cast<unsigned>(query[pos + 1] << 8 | query[pos + 2]);

  std::vector<std::uint8_t> records;
  unsigned count = 0;
  bool known = false;
  {
    std::lock_guard lock(mutex_);
    std::string owner = qname;
    // One level of alias is followed: a CNAME (type 5) for the queried name, then the target's
    // addresses under the target's name.
    if (auto a = aliases_.find(owner); a != aliases_.end()) {
      put_record(records, owner, 5, [&] {
        std::vector<std::uint8_t> target;
        put_name(target, a->second);
        return target;
      }());
      ++count;
      known = true;
      owner = a->second;
    }
    if (auto r = records_.find(owner); r != records_.end()) {
      known = true;
      for (const auto& address : r->second) {
        // Type 1 (A) returns only IPv4 addresses and type 28 (AAAA) only IPv6. Any other type on a
        // known name gets no address record but no error either.
        if ((qtype == 1 && address.is_v4()) || (qtype == 28 && address.is_v6())) {
          put_record(records, owner, qtype, address_bytes(address));
          ++count;
        }
      }
    }
    // Never asked for: must be ignored by the client.
    put_record(records, "elsewhere.test", 1, {10, 0, 0, 99});
    ++count;
  }

  // The reply reuses the query's header and question. Anything after the question, such as
  // additional records, is not copied.
  std::vector<std::uint8_t> out(query.begin(), query.begin() + static_cast<std::ptrdiff_t>(question_end));
  out[2] = 0x81;  // response, recursion desired
  out[3] = 0x80;  // recursion available
  if (mode_ == Mode::ServerFailure) {
    // Adds RCODE 2 (SERVFAIL) to the fourth header byte, and count = 0 sends no records.
    out[3] |= 2;
    count = 0;
  } else if (!known) {
    out[3] |= 3;  // no such name
  }
  const bool truncated = over_udp && mode_ == Mode::TruncateUdp;
  if (truncated) {
    // Sets the truncation bit, which over UDP is all the client gets; the same query over TCP is
    // answered in full.
    out[2] |= 0x02;
    count = 0;
  }
  // One question, count answers, and no authority or additional records.
  out[4] = 0, out[5] = 1;
  out[6] = static_cast<std::uint8_t>(count >> 8), out[7] = static_cast<std::uint8_t>(count);
  out[8] = out[9] = out[10] = out[11] = 0;
  if (count > 0) out.insert(out.end(), records.begin(), records.end());
  return out;
}

void DnsStub::serve_udp() {
  // The buffer and sender endpoint are shared_ptrs held by the handler, so they stay alive while
  // the receive is pending.
  auto buf = std::make_shared<std::vector<std::uint8_t>>(1500);
  auto from = std::make_shared<udp::endpoint>();
  udp_.async_receive_from(asio::buffer(*buf), *from, [this, buf, from](boost::system::error_code ec, std::size_t n) {
    // Cancellation by io_.stop() ends the loop. Other errors and datagrams shorter than a header
    // are skipped, and the loop is re-armed.
    if (ec == asio::error::operation_aborted) return;
    if (!ec && n >= 12) {
      ++queries_;
      std::vector<std::uint8_t> query(buf->begin(), buf->begin() + static_cast<std::ptrdiff_t>(n));
      auto out = answer(query, true);
      boost::system::error_code ignored;
      if (!out.empty() && mode_ == Mode::ForgedFirst) {
        auto forged = out;
        // The forged copy changes the ID, keeps the question, and claims one answer: a record
        // whose name is a compression pointer to offset 12, type A, class IN, TTL 60, carrying 4
        // bytes of address.
        forged[1] ^= 0x5A;
        const std::uint8_t rr[] = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 10, 0, 0, 66};
        forged[7] = 1;
        forged.resize(query.size());
        forged.insert(forged.end(), std::begin(rr), std::end(rr));
        udp_.send_to(asio::buffer(forged), *from, 0, ignored);
      }
      if (!out.empty()) udp_.send_to(asio::buffer(out), *from, 0, ignored);
    }
    serve_udp();
  });
}

void DnsStub::serve_tcp() {
  tcp_.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted) return;
    if (!ec) {
      // One query per connection, answered synchronously: the client sends it at once.
      std::array<std::uint8_t, 2> len{};
      boost::system::error_code rec;
      asio::read(socket, asio::buffer(len), rec);
      std::vector<std::uint8_t> query(static_cast<std::size_t>(len[0] << 8 | len[1]));
      if (!rec) asio::read(socket, asio::buffer(query), rec);
      if (!rec && query.size() >= 12) {
        ++tcp_queries_;
        auto out = answer(query, false);
        // The reply is framed with its own 2-byte length. After one exchange the socket goes out
        // of scope and the connection closes.
        std::vector<std::uint8_t> framed{static_cast<std::uint8_t>(out.size() >> 8), static_cast<std::uint8_t>(out.size())};
        framed.insert(framed.end(), out.begin(), out.end());
        asio::write(socket, asio::buffer(framed), rec);
      }
    }
    serve_tcp();
  });
}

}  // namespace fluxa::test
