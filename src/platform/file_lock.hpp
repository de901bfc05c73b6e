#pragma once
// An exclusive, non-blocking whole-file lock that lasts as long as the object.
#include <filesystem>
#include <memory>
#include <string_view>

#include "util/result.hpp"

namespace fluxa::platform {

class LockedFile {
 public:
  enum class Outcome { Locked, HeldElsewhere, Failed };

  ~LockedFile();
  LockedFile(const LockedFile&) = delete;
  LockedFile& operator=(const LockedFile&) = delete;

  // Opens for writing (created if absent, content kept).
  static Result<std::unique_ptr<LockedFile>> open(const std::filesystem::path& path);

  // On Failed, `error` holds the system's text.
  Outcome try_lock(std::string& error);
  // Replaces the whole content of the file.
  Status replace_content(std::string_view content);

 private:
  explicit LockedFile(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_;
};

}  // namespace fluxa::platform
