/*
 * Builds full and exact offset reads on the per-system read_some_at, so both behave alike
 * everywhere; read_exact_at relies on read_at stopping short only at end of file.
 */
#include "platform/file.hpp"

namespace fluxa::platform {

// Built on read_some_at, the same on every system.

Result<std::size_t> File::read_at(std::uint64_t offset, std::span<std::uint8_t> out) const {
  std::size_t done = 0;
  while (done < out.size()) {
    auto n = read_some_at(offset + done, out.subspan(done));
    if (!n) return n.error();
    // A zero-byte read means end of file, so the count returned may be short.
    if (*n == 0) break;
    done += *n;
  }
  return done;
}

Status File::read_exact_at(std::uint64_t offset, std::span<std::uint8_t> out) const {
  auto n = read_at(offset, out);
  if (!n) return n.error();
  if (*n != out.size()) return make_error("unexpected end of file");
  return {};
}

}  // namespace fluxa::platform
