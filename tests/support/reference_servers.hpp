#pragma once
// The reference tracker and query server on loopback, and the config.json that points an
// engine at them.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace fluxa::test {

struct ReferenceServers {
  std::unique_ptr<Process> tracker, query;
  std::uint16_t tracker_port = 0, query_port = 0;  // 0: that server did not come up

  // The query server describes the files of `media` under `url_prefix`; logs go to `log_dir`.
  static ReferenceServers start(const std::filesystem::path& media, const std::string& url_prefix,
                                const std::filesystem::path& log_dir,
                                const std::vector<std::string>& extra_tracker_args = {});
  bool up() const { return tracker_port != 0 && query_port != 0; }
  // Servers at 127.0.0.1; the tracker at `tracker_port` when given (a relay in front of it, say).
  std::string config_json(std::uint16_t tracker_port = 0) const;
};

}  // namespace fluxa::test
