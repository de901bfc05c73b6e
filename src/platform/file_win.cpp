/*
 * Windows form of File on a HANDLE. Reads and writes give their offset in an OVERLAPPED record
 * instead of moving the file pointer, and each call moves at most kMaxIo bytes because the count
 * is a 32-bit DWORD. Opening shares read, write and delete with other openers.
 * replace_file_durably writes and flushes a sibling .tmp file, then moves it over the target with
 * MoveFileExW.
 */
#include "platform/file.hpp"

#include "platform/win_text.hpp"

namespace fluxa::platform {
namespace {

HANDLE as_handle(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

// Other openers may read, write and delete, as on POSIX systems.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Splits the 64-bit offset into low and high 32-bit halves; e.g. offset 0x100000010 gives Offset
// 0x10 and OffsetHigh 1. The other fields stay zero, and on a handle opened without overlapped
// mode the call still blocks.
OVERLAPPED at_offset(std::uint64_t offset) {
  OVERLAPPED o{};
  o.Offset = static_cast<DWORD>(offset);
  o.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return o;
}

// 1 GiB per call keeps the count well inside a DWORD; larger spans are split by write_at's loop or
// come back short from read_some_at.
constexpr std::size_t kMaxIo = 1u << 30;

}  // namespace

File::~File() { CloseHandle(as_handle(handle_)); }

Result<std::unique_ptr<File>> File::open(const std::filesystem::path& path, Mode mode) {
  // Read access is always requested, writing modes included. OPEN_EXISTING makes Read and
  // ReadWrite fail on a missing file, while OPEN_ALWAYS creates one without truncating, as
  // ReadWriteCreate requires.
  DWORD access = GENERIC_READ;
  DWORD disposition = OPEN_EXISTING;
  switch (mode) {
    case Mode::Read: break;
    case Mode::ReadWrite: access |= GENERIC_WRITE; break;
    case Mode::ReadWriteCreate: access |= GENERIC_WRITE; disposition = OPEN_ALWAYS; break;
  }
  HANDLE h = CreateFileW(path.c_str(), access, kShareAll, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return make_error(win::last_error("open"));
  return std::unique_ptr<File>(new File(reinterpret_cast<std::intptr_t>(h)));
}

Result<std::uint64_t> File::size() const {
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(as_handle(handle_), &size)) return make_error(win::last_error("stat"));
  return static_cast<std::uint64_t>(size.QuadPart);
}

Status File::set_size(std::uint64_t size) {
  FILE_END_OF_FILE_INFO info{};
  info.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
  if (!SetFileInformationByHandle(as_handle(handle_), FileEndOfFileInfo, &info, sizeof info))
    return make_error(win::last_error("set length"));
  return {};
}

// A file that is not sparse gets its clusters when its end moves: set_size has reserved them.
Status File::reserve(std::uint64_t) { return {}; }

Result<std::size_t> File::read_some_at(std::uint64_t offset, std::span<std::uint8_t> out) const {
  OVERLAPPED o = at_offset(offset);
  DWORD n = 0;
  // A span larger than kMaxIo is read only in part; read_at calls again for the rest.
  const DWORD want = static_cast<DWORD>(std::min(out.size(), kMaxIo));
  if (!ReadFile(as_handle(handle_), out.data(), want, &n, &o)) {
    // A read at or past the end can fail with ERROR_HANDLE_EOF when an offset is given. It is
    // turned into 0 bytes so read_at sees end of file as it does on POSIX.
    if (GetLastError() == ERROR_HANDLE_EOF) return std::size_t{0};
    return make_error(win::last_error("read"));
  }
  return static_cast<std::size_t>(n);
}

Status File::write_at(std::uint64_t offset, std::span<const std::uint8_t> data) {
  std::size_t done = 0;
  while (done < data.size()) {
    OVERLAPPED o = at_offset(offset + done);
    DWORD n = 0;
    const DWORD want = static_cast<DWORD>(std::min(data.size() - done, kMaxIo));
    if (!WriteFile(as_handle(handle_), data.data() + done, want, &n, &o)) return make_error(win::last_error("write"));
    // A short write advances by what was written, and the loop sends the remainder at the next
    // offset.
    done += n;
  }
  return {};
}

Status File::sync() {
  // FlushFileBuffers returns only once the system has written the file's buffered data, as fsync
  // does.
  if (!FlushFileBuffers(as_handle(handle_))) return make_error(win::last_error("fsync"));
  return {};
}

Status replace_file_durably(const std::filesystem::path& path, std::string_view content) {
  auto tmp = path;
  tmp += ".tmp";
  {
    // Removes a leftover temporary; a failure, such as when none exists, is ignored.
    DeleteFileW(tmp.c_str());
    auto opened = File::open(tmp, File::Mode::ReadWriteCreate);
    if (!opened) return opened.error();
    File& f = **opened;
    Status st = f.write_at(0, {reinterpret_cast<const std::uint8_t*>(content.data()), content.size()});
    // The flush runs only after a full write, and either failure leads to the same cleanup.
    if (st) st = f.sync();
    if (!st) {
      // Closing our handle first lets the deletion complete instead of waiting for that handle to
      // close.
      opened->reset();
      DeleteFileW(tmp.c_str());
      return st;
    }
  }
  // MOVEFILE_REPLACE_EXISTING overwrites the target, and MOVEFILE_WRITE_THROUGH makes the call
  // return only once the move has reached the disk.
  if (!MoveFileExW(tmp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    auto e = make_error(win::last_error("rename"));
    DeleteFileW(tmp.c_str());
    return e;
  }
  return {};
}

bool is_read_only(const std::filesystem::path& path) {
  DWORD attributes = GetFileAttributesW(path.c_str());
  // Only the read-only attribute counts; a missing path yields INVALID_FILE_ATTRIBUTES and so
  // false.
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0;
}

}  // namespace fluxa::platform
