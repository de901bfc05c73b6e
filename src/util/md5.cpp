/*
 * Computes a buffer's 16-byte MD5 digest with OpenSSL's one-shot EVP_Digest, and formats bytes as
 * lowercase hex.
 */
#include "util/md5.hpp"

#include <openssl/evp.h>

namespace fluxa {

Md5Digest md5(std::span<const std::uint8_t> data) {
  Md5Digest out{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_md5(), nullptr);
  return out;
}

std::string to_hex(std::span<const std::uint8_t> data) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string s;
  s.reserve(data.size() * 2);
  for (auto b : data) {
    s.push_back(digits[b >> 4]);
    s.push_back(digits[b & 15]);
  }
  return s;
}

}  // namespace fluxa
