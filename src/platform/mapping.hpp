#pragma once
// A read-write memory mapping of a whole file. Views of the same file share their bytes.
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <span>

#include "util/result.hpp"

namespace fluxa::platform {

class FileMapping {
 public:
  ~FileMapping();
  FileMapping(const FileMapping&) = delete;
  FileMapping& operator=(const FileMapping&) = delete;

  // Maps the whole file read-write; the file must exist and be non-empty.
  static Result<std::unique_ptr<FileMapping>> map(const std::filesystem::path& path);

  std::uint8_t* data() { return data_; }
  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::span<std::uint8_t> bytes() { return {data_, size_}; }
  // Copies from `offset` into `out` as many bytes as fit and exist; how many.
  std::size_t copy_out(std::uint64_t offset, std::span<std::uint8_t> out) const {
    if (offset >= size_) return 0;
    std::size_t n = out.size() < size_ - offset ? out.size() : static_cast<std::size_t>(size_ - offset);
    std::memcpy(out.data(), data_ + offset, n);
    return n;
  }

  // Maps [offset, offset + len) in one go ahead of a sequential read (saves a fault per page).
  void prefetch(std::size_t offset, std::size_t len);
  // Starts writing [offset, offset + len) to disk without waiting.
  void flush_range_async(std::size_t offset, std::size_t len);
  // Lets go of the process's hold on the whole pages of [offset, offset + len): the bytes stay in
  // the file (and the system's cache) and come back on the next access. Keeps the resident
  // memory of a long download from growing with the file.
  void release(std::size_t offset, std::size_t len);
  // Writes the whole mapping to disk and waits.
  Status flush();

 private:
  FileMapping(std::uint8_t* data, std::size_t size, std::intptr_t file = -1) : data_(data), size_(size), file_(file) {}
  std::uint8_t* data_;
  std::size_t size_;
  std::intptr_t file_;  // kept open where a whole flush needs the file itself
};

}  // namespace fluxa::platform
