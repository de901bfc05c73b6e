/*
 * Computes an MD5 digest of a byte span in one call through OpenSSL's EVP interface.
 */
#include "platform/md5.hpp"

#include <openssl/evp.h>

namespace fluxa {

Md5Digest md5(std::span<const std::uint8_t> data) {
  Md5Digest out{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_md5(), nullptr);
  return out;
}

}  // namespace fluxa
