#pragma once
// The scheduler shape: one io_context run by one thread per core, and a separate pool for
// blocking file work.
#include <functional>
#include <thread>
#include <type_traits>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace fluxa::rt {

namespace asio = boost::asio;

// The process-wide pool for blocking work (created on first use).
asio::thread_pool& blocking_pool();

// Runs `fn` on the blocking pool and resumes the calling coroutine on its own executor.
// Name the function object first: g++ 12 destroys a lambda or a braced temporary that appears
// inside a co_await expression twice (`auto work = [..]{..}; co_await run_blocking(std::move(work));`).
template <class F>
asio::awaitable<std::invoke_result_t<F>> run_blocking(F fn) {
  auto home = co_await asio::this_coro::executor;
  co_await asio::post(blocking_pool().get_executor(), asio::use_awaitable);
  if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
    fn();
    co_await asio::post(home, asio::use_awaitable);
  } else {
    auto result = fn();
    co_await asio::post(home, asio::use_awaitable);
    co_return result;
  }
}

unsigned worker_count();

}  // namespace fluxa::rt
