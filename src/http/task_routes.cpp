/*
 * HTTP handlers for the per-task routes. Each handler decodes the path parameter into a URL with
 * look_up, answers 400 for a bad encoding and "ERR Not Found Task" when no task has that URL, and
 * otherwise acts on the task found. Routes that make sense only for downloads go through
 * on_download_task, so an upload task there counts as missing. Cancel and delete share
 * remove_task, which marks the stored record Removed before dropping the task from both session
 * tables.
 */
#include "http/task_routes.hpp"

#include <nlohmann/json.hpp>

#include "config/task_store.hpp"
#include "http/task_lookup.hpp"
#include "transfer/download_task.hpp"

namespace fluxa::http {
namespace {

namespace asio = boost::asio;
namespace http = beast::http;

// Always status 200, even for an "ERR ..." body; only a bad URL gets a non-200 status.
Response text(const RouteContext& ctx, std::string body) {
  return text_response(http::status::ok, std::move(body), ctx.request.version());
}
Response not_found_task(const RouteContext& ctx) { return text(ctx, "ERR Not Found Task"); }
Response invalid_url(const RouteContext& ctx) {
  return text_response(http::status::bad_request, "ERR Invalid URL", ctx.request.version());
}

// The shared start of every task route: the URL and, when a task has it, the task's hash.
struct Lookup {
  // False when the parameter is not valid URL-safe base64 or does not decode to UTF-8; url and
  // hash are then left empty.
  bool url_ok = false;
  std::string url;
  // Empty when the URL is well formed but no download or upload task matches it.
  std::optional<net::FileHash> hash;
};

Lookup look_up(const FluxaServer& server, const RouteContext& ctx) {
  Lookup l;
  auto url = decode_task_url(ctx.param);
  if (!url) return l;
  l.url_ok = true;
  l.url = std::move(*url);
  l.hash = find_task_by_url(*server.network_session, l.url);
  return l;
}

// The routes that apply to a download only: the answer for a bad URL or a missing task, or
// what `act` answers for the task.
template <class Act>
Response on_download_task(const FluxaServer& server, const RouteContext& ctx, Act act) {
  auto l = look_up(server, ctx);
  if (!l.url_ok) return invalid_url(ctx);
  // Only the download table is checked, so an upload task with this hash answers as missing.
  auto task = l.hash ? server.network_session->get_download_task(*l.hash) : nullptr;
  if (!task) return not_found_task(ctx);
  return act(*task);
}

// Cancel and delete: the record says Removed, the task leaves both tables; delete also
// removes the file.
Response remove_task(FluxaServer& server, const RouteContext& ctx, bool delete_file) {
  auto l = look_up(server, ctx);
  if (!l.url_ok) return invalid_url(ctx);
  if (!l.hash) return not_found_task(ctx);
  auto& session = *server.network_session;
  std::filesystem::path file;
  // A download with this hash takes precedence; the status write's result is ignored, so a failed
  // write still removes the task.
  if (auto d = session.get_download_task(*l.hash)) {
    (void)config::set_file_metadata_status(d->task_id(), config::TaskStatus::Removed);
    file = d->file_path();
  } else if (auto u = session.get_upload_task(*l.hash)) {
    (void)config::set_file_metadata_status(u->task_id(), config::TaskStatus::Removed);
    file = u->file_path();
  }
  // The error_code overload keeps an already missing file or a failed removal from throwing; the
  // reply is "OK" either way.
  if (delete_file && !file.empty()) {
    std::error_code ec;
    std::filesystem::remove(file, ec);
  }
  // Both tables are cleared unconditionally, since only one of them holds the hash.
  session.remove_download_task(*l.hash);
  session.remove_upload_task(*l.hash);
  return text(ctx, "OK");
}

}  // namespace

asio::awaitable<Response> _api_v1_create(std::shared_ptr<FluxaServer> server, RouteContext ctx) {
  auto l = look_up(*server, ctx);
  if (!l.url_ok) co_return invalid_url(ctx);
  // An existing task makes create a no-op that still answers "OK".
  if (l.hash) co_return text(ctx, "OK");
  // The still-encoded parameter becomes the file name; its alphabet has no '/', so it cannot add
  // directories to the path.
  std::string path = server->save_path() + "/" + ctx.param;
  auto session = server->network_session;
  co_await session->add_download_task(l.url, path);
  co_return text(ctx, "OK");
}

asio::awaitable<Response> _api_v1_pause(std::shared_ptr<FluxaServer> server, RouteContext ctx) {
  co_return on_download_task(*server, ctx, [&](transfer::DownloadTask& t) {
    t.pause();
    return text(ctx, "OK");
  });
}

asio::awaitable<Response> _api_v1_resume(std::shared_ptr<FluxaServer> server, RouteContext ctx) {
  co_return on_download_task(*server, ctx, [&](transfer::DownloadTask& t) {
    t.resume();
    return text(ctx, "OK");
  });
}

asio::awaitable<Response> _api_v1_cancel(std::shared_ptr<FluxaServer> server, RouteContext ctx) {
  co_return remove_task(*server, ctx, false);
}

asio::awaitable<Response> _api_v1_delete(std::shared_ptr<FluxaServer> server, RouteContext ctx) {
  co_return remove_task(*server, ctx, true);
}

asio::awaitable<Response> _api_v1_get_download_speed(std::shared_ptr<FluxaServer> server, RouteContext ctx) {
  co_return on_download_task(*server, ctx, [&](transfer::DownloadTask& t) {
    // Reads the atomic counter once, so a concurrent update cannot tear the value.
    return text(ctx, std::to_string(t.download_speed.load()));
  });
}

asio::awaitable<Response> _api_v1_get_size(std::shared_ptr<FluxaServer> server, RouteContext ctx) {
  auto l = look_up(*server, ctx);
  if (!l.url_ok) co_return invalid_url(ctx);
  if (!l.hash) co_return not_found_task(ctx);
  // Size is the one read-only route that also answers for upload tasks, from their own file_size.
  if (auto d = server->network_session->get_download_task(*l.hash))
    co_return text(ctx, std::to_string(d->query().file_size));
  if (auto u = server->network_session->get_upload_task(*l.hash)) co_return text(ctx, std::to_string(u->file_size()));
  co_return not_found_task(ctx);
}

asio::awaitable<Response> _api_v1_get_downloaded_size(std::shared_ptr<FluxaServer> server, RouteContext ctx) {
  co_return on_download_task(*server, ctx, [&](transfer::DownloadTask& t) {
    return text(ctx, std::to_string(t.get_downloaded_size()));
  });
}

asio::awaitable<Response> _api_v1_get_task_list(std::shared_ptr<FluxaServer> server, RouteContext ctx) {
  auto list = nlohmann::json::array();
  const auto& session = *server->network_session;
  for (const auto& hash : get_task_hash_list(session)) {
    if (auto d = session.get_download_task(hash)) list.push_back(d->query().download_url);
    else if (auto u = session.get_upload_task(hash)) list.push_back(u->url());
  }
  // Invalid UTF-8 in a URL is replaced instead of making dump throw, so the list is always
  // produced.
  co_return text(ctx, list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace fluxa::http
