#pragma once
// One logger per target; the target is the module path of the code that logs.
#include <memory>
#include <string>

#include <spdlog/spdlog.h>

namespace fluxa::log {

// Reads FLUXA_LOG (spdlog level syntax); errors only when it is unset. Safe to call more than once.
void init();

// The logger of a target, created on first use with the levels of FLUXA_LOG.
std::shared_ptr<spdlog::logger> get(const std::string& target);

}  // namespace fluxa::log
