// The route table, in registration order. One entry per (method, path); see router.hpp for how a
// handler is written and registered.
#include "routes/router.hpp"
#include "routes/tables/tables.hpp"

namespace qm::routes {

using router::Form;
using router::handler;
using router::Headers;
using router::Json;
using router::OptionalJson;
using router::PathPair;
using router::PathValue;
using router::Peer;
using router::Query;

namespace {

void append(std::vector<RouteEntry>& out, std::vector<RouteEntry> part) {
  out.insert(out.end(), part.begin(), part.end());
}

}  // namespace

// Each area keeps its entries in src/routes/tables/<area>.cpp; a path's methods stay in one area.
std::vector<RouteEntry> api_routes() {
  std::vector<RouteEntry> routes = {
      {"GET", "/", handler<>(&root_redirect)},
  };
  append(routes, sys_api_routes());
  append(routes, token_api_routes());
  append(routes, approle_api_routes());
  append(routes, kv_api_routes());
  return routes;
}

std::vector<RouteEntry> gui_routes() {
  std::vector<RouteEntry> routes;
  append(routes, icon_routes());
  append(routes, vault_gui_routes());
  append(routes, seal_gui_routes());
  append(routes, identity_gui_routes());
  append(routes, audit_gui_routes());
  append(routes, secret_gui_routes());
  append(routes, token_gui_routes());
  append(routes, approle_gui_routes());
  return routes;
}

}  // namespace qm::routes
