/*
 * Declares the task-route handlers that build_routes registers. Each takes the shared server state
 * and the route context by value, so the coroutine owns its copies across suspension; every one
 * except _api_v1_get_task_list reads a URL-safe base64 media URL from the path parameter.
 */
#pragma once
#include <boost/asio/awaitable.hpp>

#include "http/router.hpp"

namespace fluxa::http {

// Answers "OK" whether it added a download or found an existing task with the same URL.
boost::asio::awaitable<Response> _api_v1_create(std::shared_ptr<FluxaServer> server, RouteContext ctx);
boost::asio::awaitable<Response> _api_v1_pause(std::shared_ptr<FluxaServer> server, RouteContext ctx);
boost::asio::awaitable<Response> _api_v1_resume(std::shared_ptr<FluxaServer> server, RouteContext ctx);
boost::asio::awaitable<Response> _api_v1_cancel(std::shared_ptr<FluxaServer> server, RouteContext ctx);
boost::asio::awaitable<Response> _api_v1_delete(std::shared_ptr<FluxaServer> server, RouteContext ctx);
boost::asio::awaitable<Response> _api_v1_get_download_speed(std::shared_ptr<FluxaServer> server, RouteContext ctx);
boost::asio::awaitable<Response> _api_v1_get_size(std::shared_ptr<FluxaServer> server, RouteContext ctx);
boost::asio::awaitable<Response> _api_v1_get_downloaded_size(std::shared_ptr<FluxaServer> server, RouteContext ctx);
boost::asio::awaitable<Response> _api_v1_get_task_list(std::shared_ptr<FluxaServer> server, RouteContext ctx);

}  // namespace fluxa::http
