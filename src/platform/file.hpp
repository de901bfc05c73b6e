#pragma once
// Plain file access by offset, with an explicit flush to disk.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string_view>

#include "util/result.hpp"

namespace fluxa::platform {

class File {
 public:
  enum class Mode {
    Read,             // must exist
    ReadWrite,        // must exist
    ReadWriteCreate,  // created if absent, never truncated
  };

  ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  static Result<std::unique_ptr<File>> open(const std::filesystem::path& path, Mode mode);

  Result<std::uint64_t> size() const;
  Status set_size(std::uint64_t size);
  // Makes sure the disk holds room for the first `size` bytes, so that writing them (through a
  // mapping too) cannot fail for want of space later. Fails when the disk is too full.
  Status reserve(std::uint64_t size);
  // Reads up to out.size() bytes at offset; fewer only at the end of the file.
  Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> out) const;
  // One read call: may return fewer bytes than asked for.
  Result<std::size_t> read_some_at(std::uint64_t offset, std::span<std::uint8_t> out) const;
  // Reads exactly out.size() bytes or fails.
  Status read_exact_at(std::uint64_t offset, std::span<std::uint8_t> out) const;
  Status write_at(std::uint64_t offset, std::span<const std::uint8_t> data);
  // Asks the system to put the file's data on disk and waits.
  Status sync();

 private:
  explicit File(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_;  // a descriptor or a system handle
};

// Replaces the file's whole content so that a crash leaves either the old or the new content:
// a temporary file beside it is written, flushed and renamed over it.
Status replace_file_durably(const std::filesystem::path& path, std::string_view content);

// True when the path exists and none of its write permission bits is set.
bool is_read_only(const std::filesystem::path& path);

}  // namespace fluxa::platform
