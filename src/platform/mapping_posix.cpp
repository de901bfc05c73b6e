/*
 * POSIX form of FileMapping. map opens the file, maps all of it shared and read-write, and closes
 * the descriptor at once, so the object owns only the address range. The range helpers clip their
 * span to the mapping and move its ends to page bounds, as madvise and msync require.
 */
#include "platform/mapping.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fluxa::platform {

FileMapping::~FileMapping() { ::munmap(data_, size_); }

Result<std::unique_ptr<FileMapping>> FileMapping::map(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return make_error(std::string("open: ") + std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return make_error(std::string("stat: ") + std::strerror(e));
  }
  // mmap of length 0 fails, so an empty file is refused here with a clearer message.
  if (st.st_size <= 0) {
    ::close(fd);
    return make_error("cannot map an empty file");
  }
  auto size = static_cast<std::size_t>(st.st_size);
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  // errno is saved before close, which may change it.
  int e = errno;
  ::close(fd);  // the mapping keeps the file alive
  if (p == MAP_FAILED) return make_error(std::string("mmap: ") + std::strerror(e));
  return std::unique_ptr<FileMapping>(new FileMapping(static_cast<std::uint8_t*>(p), size));
}

void FileMapping::prefetch(std::size_t offset, std::size_t len) {
#ifndef MADV_POPULATE_READ
#define MADV_POPULATE_READ 22  // Linux 5.14; older kernels refuse it and we fall back
#endif
  if (offset >= size_) return;
  // Clips the span to the mapping's end; e.g. size 100, offset 90, len 50 gives len 10.
  if (len > size_ - offset) len = size_ - offset;
  long page = ::sysconf(_SC_PAGESIZE);
  // madvise needs a page-aligned start, so the start drops to its page and the length grows by the
  // same amount; e.g. with a 4096-byte page, offset 5000 gives aligned 4096 and a length of len +
  // 904.
  std::size_t aligned = offset - offset % static_cast<std::size_t>(page);
  // MADV_POPULATE_READ faults the pages in now; where the kernel refuses it, MADV_WILLNEED only
  // starts read-ahead.
  if (::madvise(data_ + aligned, len + (offset - aligned), MADV_POPULATE_READ) != 0)
    ::madvise(data_ + aligned, len + (offset - aligned), MADV_WILLNEED);
}

void FileMapping::flush_range_async(std::size_t offset, std::size_t len) {
  if (offset >= size_) return;
  if (len > size_ - offset) len = size_ - offset;
  // msync also needs a page-aligned start, widened as in prefetch; MS_ASYNC schedules the
  // write-back and returns.
  long page = ::sysconf(_SC_PAGESIZE);
  std::size_t aligned = offset - offset % static_cast<std::size_t>(page);
  ::msync(data_ + aligned, len + (offset - aligned), MS_ASYNC);
}

void FileMapping::release(std::size_t offset, std::size_t len) {
  if (offset >= size_) return;
  if (len > size_ - offset) len = size_ - offset;
  // Whole pages only: a page shared with a neighbour's bytes stays.
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  // Rounds the start up and the end down to page bounds; e.g. with a 4096-byte page, offset 100
  // and len 10000 give first 4096 and end 8192, so exactly one page is released.
  const std::size_t first = (offset + page - 1) / page * page;
  const std::size_t end = (offset + len) / page * page;
  if (end > first) ::madvise(data_ + first, end - first, MADV_DONTNEED);  // shared mapping: nothing is lost
}

Status FileMapping::flush() {
  // MS_SYNC returns only after the whole mapping has been written back.
  if (::msync(data_, size_, MS_SYNC) != 0) return make_error(std::strerror(errno));
  return {};
}

}  // namespace fluxa::platform
