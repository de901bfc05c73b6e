/*
 * Each http_request makes one blocking HTTP/1.1 exchange on a fresh io_context and connection to
 * 127.0.0.1. Any connect, write or read error returns the default reply with status 0. base64url
 * encodes bytes for route paths.
 */
#include "support/http_client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace fluxa::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

HttpReply http_request(std::uint16_t port, const std::string& method, const std::string& target,
                       const std::string& body, const std::map<std::string, std::string>& headers) {
  HttpReply reply;
  asio::io_context io;
  beast::tcp_stream stream(io);
  beast::error_code ec;
  // The 30-second expiry covers connect, write and read together.
  stream.expires_after(std::chrono::seconds(30));
  stream.socket().connect({asio::ip::address_v4::loopback(), port}, ec);
  if (ec) return reply;
  http::request<http::string_body> req{http::string_to_verb(method), target, 11};
  req.set(http::field::host, "127.0.0.1");
  for (const auto& [k, v] : headers) req.set(k, v);
  req.body() = body;
  req.prepare_payload();
  http::write(stream, req, ec);
  if (ec) return reply;
  beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  // The limit is 4 GiB, so whole-file Range reads are not cut short by the parser's default limit.
  parser.body_limit(1ull << 32);
  http::read(stream, buf, parser, ec);
  if (ec) return reply;
  auto res = parser.release();
  reply.status = static_cast<int>(res.result_int());
  reply.body = res.body();
  // A header that appears more than once keeps its last value.
  for (const auto& f : res) reply.headers[std::string(f.name_string())] = std::string(f.value());
  return reply;
}

std::string base64url(std::string_view s) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : s) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kAlphabet[(acc >> bits) & 63]);
    }
  }
  // Leftover bits are padded with zeros on the right: "ab" gives 'Y','W' from its first 12 bits,
  // then the last 4 bits shifted by 2 give 'I', so the result is "YWI" with no '='.
  if (bits > 0) out.push_back(kAlphabet[(acc << (6 - bits)) & 63]);
  return out;
}

}  // namespace fluxa::test
