/*
 * Builds single-question DNS queries and checks replies against them. parse_reply accepts a reply
 * only if its id, response flag, question name, type and class match the query. It then walks the
 * answer records, following CNAME aliases from the asked name and collecting A or AAAA addresses
 * of the requested type. Names are compared lower-cased and without a trailing dot. read_name
 * decodes compressed names and lets each pointer go only to an earlier position.
 */
#include "platform/dns_message.hpp"

#include <algorithm>
#include <optional>
#include <string>

#include "util/bytes.hpp"

namespace fluxa::platform::dns {
namespace {

namespace ip = boost::asio::ip;

constexpr std::uint16_t kClassIn = 1;
constexpr std::size_t kHeaderSize = 12;
constexpr std::size_t kMaxNameLength = 253;
constexpr std::size_t kMaxLabelLength = 63;

// Lower-cases ASCII letters only; other bytes pass unchanged, whatever the locale.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return out;
}

// The name without its optional final dot, lower-cased: the form names are compared in.
std::string canonical(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return lower(name);
}

// Reads a possibly compressed name starting at `pos`; `end` receives the position after the
// name as it stands at `pos`. Every pointer must go backwards, so a loop cannot last.
std::optional<std::string> read_name(std::span<const std::uint8_t> msg, std::size_t pos, std::size_t& end) {
  std::string name;
  bool jumped = false;
  // Each pointer must target a position below the previous pointer's target, or below the start
  // for the first one. Positions therefore strictly fall and the loop must end: a name at 40 may
  // point to 12, but a pointer at 12 back to 40 is rejected.
  std::size_t limit = pos;  // a pointer must point before this
  for (;;) {
    if (pos >= msg.size()) return std::nullopt;
    std::uint8_t len = msg[pos];
    // The top two bits 11 mark a pointer. Its 14-bit offset is the low six bits of this byte plus
    // the next byte, so C0 0C gives 12, the question name right after the header.
    if ((len & 0xC0) == 0xC0) {
      if (pos + 1 >= msg.size()) return std::nullopt;
      std::size_t target = static_cast<std::size_t>(len & 0x3F) << 8 | msg[pos + 1];
      // end is set only at the first pointer. Labels read after a jump do not move where the
      // caller resumes.
      if (!jumped) end = pos + 2;
      if (target >= limit) return std::nullopt;
      jumped = true;
      limit = target;
      pos = target;
      continue;
    }
    // Top bits 01 or 10 are neither a length nor a pointer, so the name is rejected.
    if ((len & 0xC0) != 0) return std::nullopt;
    if (len == 0) {
      if (!jumped) end = pos + 1;
      return lower(name);
    }
    if (pos + 1 + len > msg.size()) return std::nullopt;
    if (!name.empty()) name += '.';
    name.append(reinterpret_cast<const char*>(msg.data() + pos + 1), len);
    // The length checked includes the dots between labels.
    if (name.size() > kMaxNameLength) return std::nullopt;
    pos += 1 + len;
  }
}

struct Header {
  std::uint16_t id, flags, questions, answers;
};

// Fields are big-endian. The authority and additional counts, the last 4 header bytes, are
// skipped.
std::optional<Header> read_header(ByteReader& r) {
  auto id = r.be<std::uint16_t>();
  auto flags = r.be<std::uint16_t>();
  auto qd = r.be<std::uint16_t>();
  auto an = r.be<std::uint16_t>();
  if (!id || !flags || !qd || !an || !r.skip(4)) return std::nullopt;
  return Header{*id, *flags, *qd, *an};
}

}  // namespace

// The trailing dot is removed first, so "a.b." and "a.b" encode alike. Flags 0x0100 ask for
// recursion, and the counts are one question and no records.
Result<std::vector<std::uint8_t>> encode_query(std::uint16_t id, std::string_view name, std::uint16_t type) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > kMaxNameLength) return make_error("Misformatted domain name");
  // Labels take name.size() + 2 bytes, since each dot becomes a length byte and there is one
  // leading length plus the zero end. Type and class add 4: "ab.c" is 02 a b 01 c 00, six bytes.
  ByteWriter w(kHeaderSize + name.size() + 6);
  w.be<std::uint16_t>(id).be<std::uint16_t>(0x0100).be<std::uint16_t>(1).be<std::uint16_t>(0);
  w.be<std::uint16_t>(0).be<std::uint16_t>(0);
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t dot = name.find('.', start);
    std::string_view label = name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // An empty label, from a leading dot or from "a..b", is rejected.
    if (label.empty() || label.size() > kMaxLabelLength) return make_error("Misformatted domain name");
    w.u8(static_cast<std::uint8_t>(label.size())).bytes(as_bytes(label));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  w.u8(0).be<std::uint16_t>(type).be<std::uint16_t>(kClassIn);
  return w.take();
}

Result<Reply> parse_reply(std::span<const std::uint8_t> bytes, std::uint16_t id, std::string_view name,
                          std::uint16_t type) {
  ByteReader r(bytes);
  auto header = read_header(r);
  if (!header) return make_error("Misformatted DNS reply");
  // 0x8000 is the response bit. A reply with any question count but 1 is refused.
  if (header->id != id || (header->flags & 0x8000) == 0 || header->questions != 1)
    return make_error("DNS reply does not answer the query");

  std::size_t pos = kHeaderSize;
  // pos is both the start and the out-parameter, so it advances past the question name.
  auto qname = read_name(bytes, pos, pos);
  if (!qname || pos + 4 > bytes.size()) return make_error("Misformatted DNS reply");
  std::uint16_t qtype = static_cast<std::uint16_t>(bytes[pos] << 8 | bytes[pos + 1]);
  std::uint16_t qclass = static_cast<std::uint16_t>(bytes[pos + 2] << 8 | bytes[pos + 3]);
  pos += 4;
  const std::string asked = canonical(name);
  if (*qname != asked || qtype != type || qclass != kClassIn) return make_error("DNS reply does not answer the query");

  Reply reply;
  // 0x0200 is the truncation bit, and the response code is the low four bits. The rcode is only
  // reported; an error code with a matching question still returns a Reply, possibly with no
  // addresses.
  reply.truncated = (header->flags & 0x0200) != 0;
  reply.rcode = header->flags & 0x000F;
  if (reply.truncated) return reply;  // asked again over TCP, the rest may be cut anywhere

  // Aliases are followed in the order the server lists them; records of other names are ignored.
  std::vector<std::string> owners{asked};
  // owners grows as CNAMEs are read. If www's CNAME to cdn comes before cdn's A record, that
  // address is kept; in the reverse order the A record is skipped.
  auto is_owner = [&](const std::string& n) { return std::find(owners.begin(), owners.end(), n) != owners.end(); };
  for (std::uint16_t i = 0; i < header->answers; ++i) {
    auto owner = read_name(bytes, pos, pos);
    if (!owner || pos + 10 > bytes.size()) return make_error("Misformatted DNS reply");
    ByteReader fields(bytes.subspan(pos, 10));
    // pos + 10 was checked against the message size above, so each of these reads finds its bytes.
    std::uint16_t rtype = *fields.be<std::uint16_t>();
    std::uint16_t rclass = *fields.be<std::uint16_t>();
    fields.skip(4);  // time to live
    std::uint16_t rdlength = *fields.be<std::uint16_t>();
    pos += 10;
    if (pos + rdlength > bytes.size()) return make_error("Misformatted DNS reply");
    auto rdata = bytes.subspan(pos, rdlength);
    if (rclass == kClassIn && is_owner(*owner)) {
      if (rtype == kTypeCname) {
        std::size_t ignored = 0;
        // The target is read against the whole message so its pointers can resolve. Its end is
        // ignored because pos moves by rdlength, and a name already listed is not added twice.
        auto target = read_name(bytes, pos, ignored);
        if (!target) return make_error("Misformatted DNS reply");
        if (!is_owner(*target)) owners.push_back(*target);
      } else if (rtype == type && type == kTypeA && rdlength == 4) {
        ip::address_v4::bytes_type b;
        std::copy(rdata.begin(), rdata.end(), b.begin());
        reply.addresses.emplace_back(ip::address_v4(b));
      } else if (rtype == type && type == kTypeAaaa && rdlength == 16) {
        ip::address_v6::bytes_type b;
        std::copy(rdata.begin(), rdata.end(), b.begin());
        reply.addresses.emplace_back(ip::address_v6(b));
      }
    }
    // pos advances past every record, whether it was used or not.
    pos += rdlength;
  }
  return reply;
}

}  // namespace fluxa::platform::dns
