/*
 * Computes an MD5 digest with Windows CNG. One process-wide algorithm provider is opened lazily,
 * and each call creates its own hash object, feeds the data and destroys the object.
 */
#include "platform/md5.hpp"

#include <algorithm>

#include <windows.h>
#include <bcrypt.h>

namespace fluxa {
namespace {

// One provider for the process: algorithm handles may be shared between threads.
BCRYPT_ALG_HANDLE md5_provider() {
  // A function-local static, so the provider opens once, under the language's thread-safe
  // initialisation, and is never closed.
  static BCRYPT_ALG_HANDLE handle = [] {
    BCRYPT_ALG_HANDLE h = nullptr;
    BCryptOpenAlgorithmProvider(&h, BCRYPT_MD5_ALGORITHM, nullptr, 0);
    return h;
  }();
  return handle;
}

}  // namespace

Md5Digest md5(std::span<const std::uint8_t> data) {
  Md5Digest out{};
  BCRYPT_HASH_HANDLE hash = nullptr;
  if (BCryptCreateHash(md5_provider(), &hash, nullptr, 0, nullptr, 0, 0) != 0) return out;
  while (!data.empty()) {
    // BCryptHashData takes a ULONG length, so large inputs go in pieces of at most 1 GiB each.
    const std::size_t n = std::min<std::size_t>(data.size(), 1u << 30);
    BCryptHashData(hash, const_cast<PUCHAR>(data.data()), static_cast<ULONG>(n), 0);
    data = data.subspan(n);
  }
  BCryptFinishHash(hash, out.data(), static_cast<ULONG>(out.size()), 0);
  BCryptDestroyHash(hash);
  return out;
}

}  // namespace fluxa
