/*
 * Starts a Linux engine from its own installed copy with the sandbox's environment, and reads its
 * port from the startup line. extra_env is applied last, so it can override any variable, the
 * route probe included; port stays 0 when no startup line arrives.
 */
#include "support/engine.hpp"

namespace fluxa::test {

EngineProcess start_engine(const Sandbox& sb, const std::filesystem::path& dir, const std::string& config_json,
                           std::map<std::string, std::string> extra_env) {
  auto exe = install_engine(dir, config_json);
  auto env = sb.env();
  env["FLUXA_ROUTE_PROBE"] = "127.0.0.1:9";  // the route probe stays on loopback too
  for (auto& [k, v] : extra_env) env[k] = v;
  EngineProcess e;
  e.process = std::make_unique<Process>(exe, std::vector<std::string>{}, env, dir / "stderr.log");
  if (auto line = e.process->wait_for_line("Server running at http://127.0.0.1:")) e.port = port_from_line(*line);
  return e;
}

}  // namespace fluxa::test
