#pragma once
// The state every HTTP handler shares.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <memory>
#include <string>

#include "net/network_session.hpp"

namespace fluxa::http {

class FluxaServer {
 public:
  static constexpr std::uint64_t kDefaultBufSize = 524288;
  static constexpr std::uint64_t kDefaultPlayTimeoutMs = 120000;

  FluxaServer(std::shared_ptr<net::NetworkSession> session, std::string save_path)
      : network_session(std::move(session)), save_path_(std::move(save_path)) {}

  const std::shared_ptr<net::NetworkSession> network_session;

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
