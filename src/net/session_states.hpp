#pragma once
// The server session: from name resolution to being logged in, and the dispatcher of
// everything that arrives once logged in.
#include <memory>
#include <utility>
#include <vector>

#include "net/network_session.hpp"

namespace fluxa::net {

std::shared_ptr<SessionState> make_init_state();
std::shared_ptr<SessionState> make_cp_connect_state();
std::shared_ptr<SessionState> make_register_wait_state();
std::shared_ptr<SessionState> make_to_get_up_state();
std::shared_ptr<SessionState> make_login_wait_state();
// Starts the session's announcement task (ending the one of an earlier login).
std::shared_ptr<SessionState> make_login_state(const std::shared_ptr<NetworkSession>& session);

// The announcements of one tick: batches of at most 39 entries, each with its own serial.
// The last (possibly empty) batch always consumes a serial.
std::vector<std::pair<std::uint32_t, std::vector<ShareEntry>>> plan_announcements(const std::vector<ShareEntry>& entries,
                                                                                    std::uint32_t& serial);

}  // namespace fluxa::net
