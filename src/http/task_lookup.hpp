#pragma once
// How the player's requests name a task: the media URL in URL-safe base64 without padding.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/network_session.hpp"
#include "util/result.hpp"

namespace fluxa::http {

// Strict: only A-Z a-z 0-9 - _, no padding, no dangling character, no leftover bits; UTF-8.
Result<std::string> decode_task_url(std::string_view text);
std::vector<net::FileHash> get_task_hash_list(const net::NetworkSession& session);
// A download task whose URL equals the given one, or an upload task whose URL contains it.
std::optional<net::FileHash> find_task_by_url(const net::NetworkSession& session, std::string_view url);

}  // namespace fluxa::http
