/*
 * Implements the whole-file lock with flock on one descriptor. open creates the file or keeps its
 * content, try_lock takes the lock without waiting, and replace_content rewrites the file in place
 * while the lock is held. Closing the descriptor in the destructor also lets the lock go.
 */
#include "platform/file_lock.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace fluxa::platform {

LockedFile::~LockedFile() { ::close(static_cast<int>(handle_)); }

Result<std::unique_ptr<LockedFile>> LockedFile::open(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return make_error(std::strerror(errno));
  return std::unique_ptr<LockedFile>(new LockedFile(fd));
}

LockedFile::Outcome LockedFile::try_lock(std::string& error) {
  if (::flock(static_cast<int>(handle_), LOCK_EX | LOCK_NB) == 0) return Outcome::Locked;
  // A non-blocking flock reports EWOULDBLOCK when another open file holds the lock; any other
  // errno is a real failure.
  if (errno == EWOULDBLOCK) return Outcome::HeldElsewhere;
  error = std::strerror(errno);
  return Outcome::Failed;
}

Status LockedFile::replace_content(std::string_view content) {
  int fd = static_cast<int>(handle_);
  // Truncating first means a shorter new content leaves no tail of the old one. pwrite at explicit
  // offsets then writes from byte 0 whatever the descriptor's position.
  if (::ftruncate(fd, 0) != 0) return make_error(std::strerror(errno));
  std::size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::pwrite(fd, content.data() + done, content.size() - done, static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return make_error(std::strerror(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace fluxa::platform
