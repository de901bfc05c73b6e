/*
 * POSIX form of File on a plain descriptor. Every read and write goes through pread or pwrite at
 * an explicit offset, so no shared file position is involved, and both retry on EINTR. size,
 * set_size, reserve and sync map onto fstat, ftruncate, posix_fallocate and fsync.
 * replace_file_durably builds on File: it writes a sibling .tmp file, syncs it, and renames it
 * over the target.
 */
#include "platform/file.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fluxa::platform {
namespace {

// Reads the current errno, so it must be called before anything else that may change errno.
Error errno_error(const char* what) { return make_error(std::string(what) + ": " + std::strerror(errno)); }

}  // namespace

File::~File() { ::close(static_cast<int>(handle_)); }

Result<std::unique_ptr<File>> File::open(const std::filesystem::path& path, Mode mode) {
  // O_CLOEXEC keeps the descriptor out of child processes. O_TRUNC is never set, so
  // ReadWriteCreate keeps existing content; mode 0644 applies only when the file is created.
  int flags = O_CLOEXEC;
  switch (mode) {
    case Mode::Read: flags |= O_RDONLY; break;
    case Mode::ReadWrite: flags |= O_RDWR; break;
    case Mode::ReadWriteCreate: flags |= O_RDWR | O_CREAT; break;
  }
  int fd = ::open(path.c_str(), flags, 0644);
  if (fd < 0) return errno_error("open");
  return std::unique_ptr<File>(new File(fd));
}

Result<std::uint64_t> File::size() const {
  struct stat st {};
  if (::fstat(static_cast<int>(handle_), &st) != 0) return errno_error("stat");
  return static_cast<std::uint64_t>(st.st_size);
}

Status File::set_size(std::uint64_t size) {
  if (::ftruncate(static_cast<int>(handle_), static_cast<off_t>(size)) != 0) return errno_error("set length");
  return {};
}

Status File::reserve(std::uint64_t size) {
  // An empty length has nothing to reserve.
  if (size == 0) return {};
  // posix_fallocate returns its error code instead of setting errno, which is why rc is passed to
  // strerror below.
  int rc = ::posix_fallocate(static_cast<int>(handle_), 0, static_cast<off_t>(size));
  // A file system that cannot reserve leaves the file as it was: writes then fail the usual way.
  if (rc != 0 && rc != EOPNOTSUPP && rc != EINVAL) return make_error(std::string("reserve space: ") + std::strerror(rc));
  return {};
}

Result<std::size_t> File::read_some_at(std::uint64_t offset, std::span<std::uint8_t> out) const {
  for (;;) {
    ssize_t n = ::pread(static_cast<int>(handle_), out.data(), out.size(), static_cast<off_t>(offset));
    // A short count, including 0 at end of file, is returned as it is; read_at loops over it.
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return errno_error("read");
  }
}

Status File::write_at(std::uint64_t offset, std::span<const std::uint8_t> data) {
  std::size_t done = 0;
  while (done < data.size()) {
    // Each round writes the rest from offset + done, so a short write resumes where it stopped;
    // EINTR repeats the same round.
    ssize_t n = ::pwrite(static_cast<int>(handle_), data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_error("write");
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Status File::sync() {
  if (::fsync(static_cast<int>(handle_)) != 0) return errno_error("fsync");
  return {};
}

Status replace_file_durably(const std::filesystem::path& path, std::string_view content) {
  auto tmp = path;
  tmp += ".tmp";
  {
    std::error_code ec;
    // A .tmp left by an earlier failed attempt is removed first; errors are ignored because the
    // file may not exist.
    std::filesystem::remove(tmp, ec);
    // The inner block ends before the rename, so the temporary's descriptor is closed by then.
    auto opened = File::open(tmp, File::Mode::ReadWriteCreate);
    if (!opened) return opened.error();
    File& f = **opened;
    if (auto st = f.write_at(0, {reinterpret_cast<const std::uint8_t*>(content.data()), content.size()}); !st) {
      ::unlink(tmp.c_str());
      return st;
    }
    if (auto st = f.sync(); !st) {
      ::unlink(tmp.c_str());
      return st;
    }
  }
  // rename replaces the target in one step on the same file system, so a crash sees either the old
  // or the new file. On failure the temporary is removed so it is not left behind.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    // The error is built before unlink so unlink cannot overwrite errno.
    auto e = errno_error("rename");
    ::unlink(tmp.c_str());
    return e;
  }
  return {};
}

bool is_read_only(const std::filesystem::path& path) {
  std::error_code ec;
  auto st = std::filesystem::status(path, ec);
  // A path whose status cannot be read, or that does not exist, counts as not read-only.
  if (ec || !std::filesystem::exists(st)) return false;
  using std::filesystem::perms;
  return (st.permissions() & (perms::owner_write | perms::group_write | perms::others_write)) == perms::none;
}

}  // namespace fluxa::platform
