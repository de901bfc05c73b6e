/*
 * Windows form of the whole-file lock. The handle is opened shared so several processes can hold
 * it at once, LockFileEx takes an exclusive byte-range lock over the largest possible range, and
 * replace_content empties the file and then writes from offset 0.
 */
#include "platform/file_lock.hpp"

#include "platform/win_text.hpp"

namespace fluxa::platform {
namespace {

HANDLE as_handle(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

}  // namespace

LockedFile::~LockedFile() { CloseHandle(as_handle(handle_)); }

Result<std::unique_ptr<LockedFile>> LockedFile::open(const std::filesystem::path& path) {
  // Shared opening, so that a second instance gets as far as the lock and learns who holds it.
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return make_error(win::last_error("open"));
  return std::unique_ptr<LockedFile>(new LockedFile(reinterpret_cast<std::intptr_t>(h)));
}

LockedFile::Outcome LockedFile::try_lock(std::string& error) {
  OVERLAPPED whole{};
  // The zeroed OVERLAPPED gives start offset 0, and MAXDWORD in both length halves covers every
  // byte the file could have, so the lock spans the whole file.
  if (LockFileEx(as_handle(handle_), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &whole))
    return Outcome::Locked;
  DWORD code = GetLastError();
  // Either code is taken to mean another handle holds the lock; LOCKFILE_FAIL_IMMEDIATELY makes
  // the call return at once instead of waiting.
  if (code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING) return Outcome::HeldElsewhere;
  error = win::last_error("lock", code);
  return Outcome::Failed;
}

Status LockedFile::replace_content(std::string_view content) {
  HANDLE h = as_handle(handle_);
  // A zeroed end-of-file record sets the length to 0 before writing, so no old tail survives a
  // shorter content.
  FILE_END_OF_FILE_INFO empty{};
  if (!SetFileInformationByHandle(h, FileEndOfFileInfo, &empty, sizeof empty))
    return make_error(win::last_error("set length"));
  // The zeroed OVERLAPPED puts the write at offset 0, whatever the handle's file pointer.
  OVERLAPPED at_start{};
  DWORD written = 0;
  if (!WriteFile(h, content.data(), static_cast<DWORD>(content.size()), &written, &at_start) ||
      written != content.size())
    return make_error(win::last_error("write"));
  return {};
}

}  // namespace fluxa::platform
