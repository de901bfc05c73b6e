#include "util/runtime.hpp"

namespace fluxa::rt {

unsigned worker_count() {
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

asio::thread_pool& blocking_pool() {
  // Leaked on purpose: the process ends with _Exit while blocking work may still run.
  static auto* pool = new asio::thread_pool(worker_count() < 4 ? 4 : worker_count());
  return *pool;
}

}  // namespace fluxa::rt
