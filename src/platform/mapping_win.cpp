/*
 * Windows form of FileMapping. map opens the file, creates a section over its full size, and maps
 * one read-write view of it. It then closes the section and keeps the file handle for flush. The
 * range helpers clip their span to the view and pass it on unaligned.
 */
#include "platform/mapping.hpp"

#include "platform/win_text.hpp"

namespace fluxa::platform {
namespace {

HANDLE as_handle(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

}  // namespace

// The view is unmapped first, then the file handle kept by map is closed.
FileMapping::~FileMapping() {
  UnmapViewOfFile(data_);
  CloseHandle(as_handle(file_));
}

Result<std::unique_ptr<FileMapping>> FileMapping::map(const std::filesystem::path& path) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return make_error(win::last_error("open"));
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(file, &size)) {
    auto e = make_error(win::last_error("stat"));
    CloseHandle(file);
    return e;
  }
  // A section cannot be created over a zero-length file, so an empty file is refused here.
  if (size.QuadPart <= 0) {
    CloseHandle(file);
    return make_error("cannot map an empty file");
  }
  // Maximum sizes of 0 and 0 make the section exactly as large as the file.
  HANDLE section = CreateFileMappingW(file, nullptr, PAGE_READWRITE, 0, 0, nullptr);
  if (section == nullptr) {
    auto e = make_error(win::last_error("mmap"));
    CloseHandle(file);
    return e;
  }
  // Offset 0 and length 0 map the whole section into one view.
  void* view = MapViewOfFile(section, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0);
  // The error text is taken before CloseHandle, which may change the last error.
  auto e = view == nullptr ? make_error(win::last_error("mmap")) : Error{};
  CloseHandle(section);  // the view keeps the section alive
  if (view == nullptr) {
    CloseHandle(file);
    return e;
  }
  // The file handle stays: the whole flush needs it to reach the disk.
  return std::unique_ptr<FileMapping>(new FileMapping(static_cast<std::uint8_t*>(view),
                                                      static_cast<std::size_t>(size.QuadPart),
                                                      reinterpret_cast<std::intptr_t>(file)));
}

void FileMapping::prefetch(std::size_t offset, std::size_t len) {
  if (offset >= size_) return;
  if (len > size_ - offset) len = size_ - offset;
  // Asks the system to bring the range in ahead of access; the result is ignored.
  WIN32_MEMORY_RANGE_ENTRY range{data_ + offset, len};
  PrefetchVirtualMemory(GetCurrentProcess(), 1, &range, 0);
}

void FileMapping::flush_range_async(std::size_t offset, std::size_t len) {
  if (offset >= size_) return;
  if (len > size_ - offset) len = size_ - offset;
  // Hands the dirty pages to the writer without waiting for the disk.
  FlushViewOfFile(data_ + offset, len);
}

void FileMapping::release(std::size_t offset, std::size_t len) {
  if (offset >= size_) return;
  if (len > size_ - offset) len = size_ - offset;
  // On pages that are not locked this only takes them out of the working set.
  VirtualUnlock(data_ + offset, len);
}

Status FileMapping::flush() {
  // FlushViewOfFile with length 0 writes the whole view's dirty pages but does not wait for the
  // disk; FlushFileBuffers on the kept file handle then does the waiting.
  if (!FlushViewOfFile(data_, 0)) return make_error(win::last_error("flush"));
  if (!FlushFileBuffers(as_handle(file_))) return make_error(win::last_error("flush"));
  return {};
}

}  // namespace fluxa::platform
