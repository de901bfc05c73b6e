#include "support/dns_stub.hpp"

#include <vector>

namespace fluxa::test {

namespace asio = boost::asio;
using udp = asio::ip::udp;

DnsStub::DnsStub(std::string name) : name_(std::move(name)), socket_(io_, udp::endpoint(asio::ip::address_v4::loopback(), 0)) {
  port_ = socket_.local_endpoint().port();
  thread_ = std::thread([this] { serve(); });
}

DnsStub::~DnsStub() {
  boost::system::error_code ec;
  socket_.shutdown(udp::socket::shutdown_both, ec);
  socket_.close(ec);
  thread_.join();
}

void DnsStub::serve() {
  std::vector<std::uint8_t> buf(1500);
  for (;;) {
    udp::endpoint from;
    boost::system::error_code ec;
    std::size_t n = socket_.receive_from(asio::buffer(buf), from, 0, ec);
    if (ec == asio::error::bad_descriptor || ec == asio::error::operation_aborted || !socket_.is_open()) return;
    if (ec || n < 12) continue;
    ++queries_;
    // Question: labels up to a zero byte, then type and class.
    std::size_t pos = 12;
    std::string qname;
    while (pos < n && buf[pos] != 0) {
      std::size_t len = buf[pos++];
      if (pos + len > n) break;
      if (!qname.empty()) qname += '.';
      qname.append(reinterpret_cast<const char*>(&buf[pos]), len);
      pos += len;
    }
    if (pos + 5 > n) continue;
    std::size_t question_end = pos + 5;
    std::uint16_t qtype = static_cast<std::uint16_t>(buf[pos + 1] << 8 | buf[pos + 2]);
    bool answer = qname == name_ && qtype == 1;

    std::vector<std::uint8_t> out(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(question_end));
    out[2] = 0x81;  // response, recursion desired
    out[3] = 0x80;  // recursion available, no error
    out[4] = 0, out[5] = 1;
    out[6] = 0, out[7] = answer ? 1 : 0;
    out[8] = out[9] = out[10] = out[11] = 0;
    if (answer) {
      const std::uint8_t rr[] = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 127, 0, 0, 1};
      out.insert(out.end(), std::begin(rr), std::end(rr));
    }
    socket_.send_to(asio::buffer(out), from, 0, ec);
  }
}

}  // namespace fluxa::test
