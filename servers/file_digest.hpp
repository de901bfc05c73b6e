#pragma once
// The digests the query server answers for a file: MD5 of the whole and of every piece.
#include <array>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "util/result.hpp"

namespace fluxa::servers {

struct FileDigests {
  std::array<std::uint8_t, 16> full{};
  std::vector<std::uint8_t> parts;  // 16 bytes per piece
  std::uint64_t size = 0;
};

// Hashes the whole file and its pieces at the same time, on two threads: the two digests
// are independent, so the wall time is one pass.
Result<FileDigests> digest_file(const std::filesystem::path& path);

}  // namespace fluxa::servers
