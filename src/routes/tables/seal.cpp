/*
 * Routes initialisation, unsealing, sealing and status for both faces, with one list for the JSON
 * API and one for the GUI.
 */
#include "web/handlers/seal.hpp"

#include "api/routes/sys.hpp"
#include "routes/tables/tables.hpp"

namespace qm::routes {

using router::Form;
using router::handler;
using router::Headers;
using router::OptionalJson;
using router::Peer;

std::vector<RouteEntry> sys_api_routes() {
  // OptionalJson hands over a std::optional, so the init and unseal handlers must cope with an
  // absent body.
  return {
      {"POST", "/v1/sys/init", handler<State, OptionalJson<api::InitRequest>>(&api::sys_init)},
      {"POST", "/v1/sys/unseal", handler<State, OptionalJson<api::UnsealRequest>>(&api::sys_unseal)},
      {"GET", "/v1/sys/seal-status", handler<State>(&api::seal_status)},
      {"GET", "/v1/sys/health", handler<State>(&api::health)},
  };
}

std::vector<RouteEntry> seal_gui_routes() {
  // The unseal and init posts receive just the state and the decoded form.
  return {
      {"GET", "/gui/unseal", handler<State>(&web::gui_unseal_form)},
      {"POST", "/gui/unseal", handler<State, Form<web::ShareForm>>(&web::gui_unseal)},
      {"POST", "/gui/unseal/init", handler<State, Form<web::InitForm>>(&web::gui_init)},
      {"POST", "/gui/seal", handler<State, Peer, Headers>(&web::gui_seal)},
  };
}

}  // namespace qm::routes
