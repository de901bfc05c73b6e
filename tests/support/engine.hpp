#pragma once
// An engine started as its own process from its own copy of the binary.
#include <memory>
#include <string>

#include "support/process.hpp"
#include "support/sandbox.hpp"

namespace fluxa::test {

struct EngineProcess {
  std::unique_ptr<Process> process;
  std::uint16_t port = 0;  // 0 when no "Server running at" line came
};

// Installs the engine in `dir` with the config and starts it with the sandbox's folders (and
// extra environment); waits for its port line.
EngineProcess start_engine(const Sandbox& sb, const std::filesystem::path& dir, const std::string& config_json,
                           std::map<std::string, std::string> extra_env = {});

}  // namespace fluxa::test
