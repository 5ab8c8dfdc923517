#pragma once
// The server's one router, in the room above both faces: the JSON API under /v1/ (and GET /),
// merged with the GUI under /gui/.
//
// ---- Writing a handler ---------------------------------------------------------------------------
// A handler is a free function returning boost::asio::awaitable<qm::http::Response>. Its
// parameters are the decoded request parts, in the order they are decoded; each comes from one
// extractor listed in its route-table entry:
//
//   extractor                            handler parameter type
//   qm::routes::State                    std::shared_ptr<qm::AppState>
//   qm::router::Peer                     qm::net::SocketAddress
//   qm::router::PathValue                std::string                         (`{id}` or `{*path}`)
//   qm::router::PathPair                 std::pair<std::string, std::string> (`{id}`, `{tid}`)
//   qm::router::Headers                  std::vector<qm::http::Header>
//   qm::router::Query<T>                 T              (T with form_schema(), e.g. MetadataQuery)
//   qm::router::Form<T>                  T              (e.g. qm::web::Credentials)
//   qm::router::Json<T>                  T              (T with json_schema(), e.g. LoginBody)
//   qm::router::OptionalJson<T>          std::optional<T>
//
// Refusals (bad path value, query, Content-Type, body) are answered by the router before the
// handler runs. Domain failures go through qm::error_into_response:
//
//   // src/api/routes/sys.hpp
//   boost::asio::awaitable<qm::http::Response> sys_init(std::shared_ptr<qm::AppState> state,
//                                                       std::optional<qm::api::InitRequest> body);
//   // src/api/routes/sys.cpp
//   boost::asio::awaitable<qm::http::Response> sys_init(std::shared_ptr<qm::AppState> state,
//                                                       std::optional<qm::api::InitRequest> body) {
//     qm::AppResult<qm::json::Value> done = co_await initialise(*state, body.value_or({}));
//     if (!done) co_return qm::error_into_response(std::move(done.error()));
//     co_return ...;
//   }
//
// ---- Registering it -------------------------------------------------------------------------------
// Add one entry to its area's fragment in src/routes/tables/, in the table's order; the
// extractor list must match the handler's parameters (checked at compile time):
//
//   {"POST", "/v1/sys/init", handler<State, OptionalJson<api::InitRequest>>(&api::sys_init)},
//   {"GET",  "/gui/vaults/{id}/secret", handler<State, Peer, PathValue, Headers,
//   Query<web::PathParam>>(&web::gui_show_secret)},
//
// Several methods on one path are several entries (GET first, then POST, then DELETE). A HEAD
// request runs the GET handler, unless the path has a HEAD entry (right after its GET): only for a
// GET with effects a HEAD must not have (the key/value read, which counts reads).
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/http/message.hpp"
#include "platform/router/router.hpp"

namespace qm {
struct AppState;
}

namespace qm::routes {

// Extractor of the shared state attached by build_router. Never fails.
struct State {
  using value_type = std::shared_ptr<AppState>;
  static boost::asio::awaitable<std::expected<value_type, http::Response>> extract(router::Context& ctx);
};

// One route-table entry.
struct RouteEntry {
  std::string_view method;
  std::string_view pattern;
  router::RouteFn handler;
};

// The API entries (GET / and /v1/...) and the GUI entries (/gui..., site icons), in table order.
std::vector<RouteEntry> api_routes();
std::vector<RouteEntry> gui_routes();

// A router holding the GUI and icon routes, without state. Every POST is answered with
// web::cross_origin_refusal, before its extractors run, when web::gui_post_origin_allowed refuses it.
router::Router gui_router();

// The finished router: the API routes, then the merged GUI router, with `state` attached. Every answer
// for a path under /v1/ carries `Cache-Control: no-store`. Called once at start-up; a conflicting
// table aborts the process (a programming error).
http::Handler build_router(std::shared_ptr<AppState> state);

// GET / and HEAD /: 303 See Other with Location "/gui/" and an empty body.
boost::asio::awaitable<http::Response> root_redirect();

}  // namespace qm::routes
