// The route table, in registration order. One entry per (method, path); see router.hpp for how a
// handler is written and registered.
#include "api/router.hpp"

namespace qm::api {

using router::handler;
using router::Form;
using router::Headers;
using router::Json;
using router::OptionalJson;
using router::PathPair;
using router::PathValue;
using router::Peer;
using router::Query;

std::vector<RouteEntry> api_routes() {
  return {
      {"GET", "/", handler<>(&root_redirect)},
  };
}

std::vector<RouteEntry> gui_routes() {
  return {
  };
}

}  // namespace qm::api
