#pragma once
// Field-by-field encoding of packed little-endian records. A record lists its fields once,
// in wire order, in `visit`; the encoder, the decoder and the debug form all walk that list.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/udp.hpp>
#include <fmt/format.h>

#include "util/bytes.hpp"
#include "util/debug_form.hpp"

namespace fluxa::net {

using FileHash = std::array<std::uint8_t, 16>;

// IPv4 in octet form: the four octets in network order (1.2.3.4 is 01 02 03 04 on the wire).
struct Ipv4Octets {
  std::array<std::uint8_t, 4> octets{};
  bool operator==(const Ipv4Octets&) const = default;
};
// IPv4 in number form: a u32 whose most significant byte is the first octet (1.2.3.4 is
// 0x01020304, on the wire 04 03 02 01).
struct Ipv4Number {
  std::uint32_t value = 0;
  bool operator==(const Ipv4Number&) const = default;
};

Ipv4Octets to_octets(const boost::asio::ip::address_v4& a);
Ipv4Number to_number(const boost::asio::ip::address_v4& a);
boost::asio::ip::address_v4 from_octets(const Ipv4Octets& a);
boost::asio::ip::address_v4 from_number(const Ipv4Number& a);
std::string dotted(const Ipv4Octets& a);
// "address:port" for logs.
std::string endpoint_text(const boost::asio::ip::udp::endpoint& e);

class FieldWriter {
 public:
  explicit FieldWriter(ByteWriter& w) : w_(w) {}
  template <class T>
  void operator()(const char*, const T& v) {
    if constexpr (std::is_integral_v<T>) w_.le(v);
    else if constexpr (std::is_same_v<T, Ipv4Octets>) w_.bytes(v.octets);
    else if constexpr (std::is_same_v<T, Ipv4Number>) w_.le(v.value);
    else w_.bytes(v);  // byte arrays
  }

 private:
  ByteWriter& w_;
};

class FieldReader {
 public:
  explicit FieldReader(ByteReader& r) : r_(r) {}
  template <class T>
  void operator()(const char*, T& v) {
    if (!ok_) return;
    if constexpr (std::is_integral_v<T>) {
      auto x = r_.le<T>();
      ok_ = x.has_value();
      if (ok_) v = *x;
    } else if constexpr (std::is_same_v<T, Ipv4Octets>) {
      ok_ = r_.bytes(v.octets);
    } else if constexpr (std::is_same_v<T, Ipv4Number>) {
      auto x = r_.le<std::uint32_t>();
      ok_ = x.has_value();
      if (ok_) v.value = *x;
    } else {
      ok_ = r_.bytes(v);
    }
  }
  bool ok() const { return ok_; }

 private:
  ByteReader& r_;
  bool ok_ = true;
};

class FieldPrinter {
 public:
  template <class T>
  void operator()(const char* name, const T& v) {
    out += first_ ? " " : ", ";
    first_ = false;
    out += name;
    out += ": ";
    if constexpr (std::is_integral_v<T>) out += std::to_string(+v);
    else if constexpr (std::is_same_v<T, Ipv4Octets>) out += dotted(v);
    else if constexpr (std::is_same_v<T, Ipv4Number>) out += from_number(v).to_string();
    else out += byte_list(v);
  }
  std::string out;

 private:
  bool first_ = true;
};

template <class R>
Bytes encode(const R& rec) {
  ByteWriter w(R::kSize);
  FieldWriter fw(w);
  const_cast<R&>(rec).visit(fw);
  return w.take();
}

template <class R>
std::optional<R> decode_fields(ByteSpan bytes) {
  ByteReader r(bytes);
  FieldReader fr(r);
  R rec{};
  rec.visit(fr);
  if (!fr.ok()) return std::nullopt;
  return rec;
}

template <class R>
std::string debug_form(const R& rec) {
  FieldPrinter p;
  const_cast<R&>(rec).visit(p);
  return fmt::format("{} {{{} }}", R::kName, p.out);
}

}  // namespace fluxa::net
