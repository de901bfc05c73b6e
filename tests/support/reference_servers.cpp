/*
 * Starts the reference tracker and query server on ports the system chooses and reads each port
 * back from its "listening on" line; config_json then builds an engine config aimed at them.
 */
#include "support/reference_servers.hpp"

#include "config/config.hpp"
#include "support/sandbox.hpp"

namespace fluxa::test {

ReferenceServers ReferenceServers::start(const std::filesystem::path& media, const std::string& url_prefix,
                                         const std::filesystem::path& log_dir,
                                         const std::vector<std::string>& extra_tracker_args) {
  ReferenceServers s;
  std::vector<std::string> tracker_args{"--listen", "127.0.0.1:0"};
  tracker_args.insert(tracker_args.end(), extra_tracker_args.begin(), extra_tracker_args.end());
  s.tracker = std::make_unique<Process>(build_dir() / "fluxa-tracker", tracker_args,
                                        std::map<std::string, std::string>{}, log_dir / "tracker.log");
  // Port 0 lets the kernel pick; with no such line within wait_for_line's default time-out,
  // tracker_port stays 0 and up() is false.
  if (auto line = s.tracker->wait_for_line("listening on 127.0.0.1:")) s.tracker_port = port_from_line(*line);
  s.query = std::make_unique<Process>(
      build_dir() / "fluxa-query-server",
      std::vector<std::string>{"--listen", "127.0.0.1:0", "--media", media.string(), "--url-prefix", url_prefix},
      std::map<std::string, std::string>{}, log_dir / "query.log");
  if (auto line = s.query->wait_for_line("listening on 127.0.0.1:")) s.query_port = port_from_line(*line);
  return s;
}

std::string ReferenceServers::config_json(std::uint16_t tracker_port) const {
  config::Config c;
  c.p2s_server = c.p2p_tcp_server = c.p2p_udp_server = "127.0.0.1";
  c.p2s_port = query_port;
  // 0 means the tracker started here; fields not set, such as p2p_tcp_port and user_id, keep
  // Config's defaults.
  c.p2p_udp_port = tracker_port != 0 ? tracker_port : this->tracker_port;
  return config::to_compact_json(c);
}

}  // namespace fluxa::test
