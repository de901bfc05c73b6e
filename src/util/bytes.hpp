/*
 * Wraps raw byte buffers for parsing and building records. ByteReader moves a cursor over a
 * borrowed span; every read first checks the bytes remaining and, on a shortfall, fails without
 * moving. ByteWriter appends to a vector it owns, and its calls chain.
 */
#pragma once
// Bound-checked little- and big-endian readers and writers over byte spans.
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace fluxa {

using Bytes = std::vector<std::uint8_t>;
using ByteSpan = std::span<const std::uint8_t>;

// Borrows the span, so the underlying bytes must outlive the reader.
class ByteReader {
 public:
  explicit ByteReader(ByteSpan data) : data_(data) {}

  std::size_t position() const { return pos_; }
  std::size_t remaining() const { return data_.size() - pos_; }
  bool at_end() const { return pos_ == data_.size(); }

  template <class T>
  std::optional<T> le() { return read_int<T>(false); }
  template <class T>
  std::optional<T> be() { return read_int<T>(true); }

  std::optional<std::uint8_t> u8() { return le<std::uint8_t>(); }

  // Copies exactly out.size() bytes or nothing.
  bool bytes(std::span<std::uint8_t> out) {
    if (remaining() < out.size()) return false;
    if (!out.empty()) std::memcpy(out.data(), data_.data() + pos_, out.size());
    pos_ += out.size();
    return true;
  }

  std::optional<ByteSpan> take(std::size_t n) {
    if (remaining() < n) return std::nullopt;
    ByteSpan s = data_.subspan(pos_, n);
    pos_ += n;
    return s;
  }

  bool skip(std::size_t n) {
    if (remaining() < n) return false;
    pos_ += n;
    return true;
  }

 private:
  template <class T>
  std::optional<T> read_int(bool big_endian) {
    if (remaining() < sizeof(T)) return std::nullopt;
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) {
      // For bytes 01 02, little-endian visits index 1 then 0 and gives 0x0201; big-endian gives
      // 0x0102.
      std::size_t idx = big_endian ? i : sizeof(T) - 1 - i;
      v = (v << 8) | data_[pos_ + idx];
    }
    pos_ += sizeof(T);
    // Signed types keep the bit pattern, so bytes FF FF read as an int16_t give -1.
    return static_cast<T>(v);
  }

  ByteSpan data_;
  std::size_t pos_ = 0;
};

class ByteWriter {
 public:
  ByteWriter() = default;
  explicit ByteWriter(std::size_t reserve) { out_.reserve(reserve); }

  template <class T>
  ByteWriter& le(T value) { return write_int(static_cast<std::uint64_t>(value), sizeof(T), false); }
  template <class T>
  ByteWriter& be(T value) { return write_int(static_cast<std::uint64_t>(value), sizeof(T), true); }
  ByteWriter& u8(std::uint8_t v) { out_.push_back(v); return *this; }

  ByteWriter& bytes(ByteSpan data) {
    out_.insert(out_.end(), data.begin(), data.end());
    return *this;
  }
  // Copies at most `width` bytes of `data` and fills the rest of the field with zeros.
  ByteWriter& fixed(ByteSpan data, std::size_t width) {
    // Data of 3 bytes with width 5 writes 3 bytes plus 2 zeros; data of 7 bytes writes only the
    // first 5.
    std::size_t n = data.size() < width ? data.size() : width;
    out_.insert(out_.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
    out_.insert(out_.end(), width - n, 0);
    return *this;
  }

  const Bytes& data() const { return out_; }
  // Moves the buffer out and leaves out_ moved-from, in a valid but unspecified state.
  Bytes take() { return std::move(out_); }

 private:
  ByteWriter& write_int(std::uint64_t v, std::size_t n, bool big_endian) {
    for (std::size_t i = 0; i < n; ++i) {
      // A uint16_t of 0x1234 is written as 34 12 little-endian and 12 34 big-endian.
      std::size_t shift = big_endian ? 8 * (n - 1 - i) : 8 * i;
      out_.push_back(static_cast<std::uint8_t>(v >> shift));
    }
    return *this;
  }

  Bytes out_;
};

// A view over the string's characters with no copy, so the string must outlive it.
inline ByteSpan as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace fluxa
