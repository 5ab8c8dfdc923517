/*
 * Binds the audit log page and its retention and prune actions to GUI handlers; both actions are
 * POSTs, so gui_router checks their origin first.
 */
#include "web/handlers/audit.hpp"

#include "routes/tables/tables.hpp"

namespace qm::routes {

using router::Form;
using router::handler;
using router::Headers;

std::vector<RouteEntry> audit_gui_routes() {
  return {
      {"GET", "/gui/audit", handler<State, Headers>(&web::gui_audit_log)},
      {"POST", "/gui/audit/retention",
       handler<State, Headers, Form<web::RetentionForm>>(&web::gui_set_audit_retention)},
      {"POST", "/gui/audit/prune", handler<State, Headers>(&web::gui_prune_audit)},
  };
}

}  // namespace qm::routes
