/*
 * Sets up process-wide logging once and hands out named loggers that all write to one thread-safe
 * stderr sink. The first call to init or get sets a UTC pattern and takes levels from FLUXA_LOG,
 * or the error level when it is unset. get reuses a logger already registered under the same name.
 */
#include "util/log.hpp"

#include <cstdlib>
#include <mutex>

#include <spdlog/cfg/helpers.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>

namespace fluxa::log {
namespace {

std::once_flag g_init_once;

spdlog::sink_ptr shared_sink() {
  static spdlog::sink_ptr sink = [] {
    auto s = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    return s;
  }();
  return sink;
}

void do_init() {
  // Time stamp, level and target on every record.
  spdlog::set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %l %n: %v", spdlog::pattern_time_type::utc);
  const char* env = std::getenv("FLUXA_LOG");
  if (env != nullptr && *env != '\0') {
    spdlog::cfg::helpers::load_levels(env);
  } else {
    spdlog::set_level(spdlog::level::err);
  }
}

}  // namespace

void init() { std::call_once(g_init_once, do_init); }

std::shared_ptr<spdlog::logger> get(const std::string& target) {
  init();
  static std::mutex mu;
  // Without the lock, two threads could both miss the lookup and create the same target.
  std::lock_guard lock(mu);
  if (auto existing = spdlog::get(target)) return existing;
  auto logger = std::make_shared<spdlog::logger>(target, shared_sink());
  spdlog::initialize_logger(logger);  // applies the FLUXA_LOG levels to this target
  return logger;
}

}  // namespace fluxa::log
