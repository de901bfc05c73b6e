#pragma once
// The state every HTTP handler shares.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

namespace fluxa::http {

class FluxaServer {
 public:
  static constexpr std::uint64_t kDefaultBufSize = 524288;
  static constexpr std::uint64_t kDefaultPlayTimeoutMs = 120000;

  explicit FluxaServer(std::string save_path) : save_path_(std::move(save_path)) {}

  // The save path is only ever copied out or replaced whole; the lock never spans a wait.
  std::string save_path() const {
    std::lock_guard lock(save_path_mutex_);
    return save_path_;
  }
  void set_save_path(std::string path) {
    std::lock_guard lock(save_path_mutex_);
    save_path_ = std::move(path);
  }

  std::atomic<std::uint64_t> p2p_buf_size{kDefaultBufSize};
  std::atomic<std::uint64_t> p2p_play_timeout{kDefaultPlayTimeoutMs};

 private:
  mutable std::mutex save_path_mutex_;
  std::string save_path_;
};

}  // namespace fluxa::http
