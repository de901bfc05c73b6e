#pragma once
// File helpers of a download: the data file and its ".fbs" and ".verify" side files.
// All of them block: call them from the blocking pool.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "platform/file.hpp"
#include "util/result.hpp"

namespace fluxa::storage {

// Opens read-write (created if absent, never truncated on open) and sets the length to `size`.
Result<std::unique_ptr<platform::File>> create_file(const std::filesystem::path& path, std::uint64_t size);
// The whole file, or nothing when it is missing or unreadable.
std::optional<std::vector<std::uint8_t>> read_file(const std::filesystem::path& path);
Status write_file(const std::filesystem::path& path, std::uint64_t offset, std::span<const std::uint8_t> bytes);
void delete_file(const std::filesystem::path& path);

}  // namespace fluxa::storage
