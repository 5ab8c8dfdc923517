/*
 * Routes the dashboard and the pages and actions for a vault, its members and its key. The member
 * and key actions also take Peer, which the other entries leave out.
 */
#include "web/handlers/vaults.hpp"

#include "routes/tables/tables.hpp"
#include "web/forms.hpp"

namespace qm::routes {

using router::Form;
using router::handler;
using router::Headers;
using router::PathValue;
using router::Peer;

std::vector<RouteEntry> vault_gui_routes() {
  // Both spellings of the dashboard path are registered, since each pattern is an entry of its
  // own; root_redirect sends browsers to the one with the slash.
  return {
      {"GET", "/gui", handler<State, Headers>(&web::gui_dashboard)},
      {"GET", "/gui/", handler<State, Headers>(&web::gui_dashboard)},
      {"GET", "/gui/vaults/new", handler<State, Headers>(&web::gui_new_vault_form)},
      {"POST", "/gui/vaults", handler<State, Headers, Form<web::VaultForm>>(&web::gui_create_vault)},
      {"GET", "/gui/vaults/{id}", handler<State, PathValue, Headers>(&web::gui_show_vault)},
      {"GET", "/gui/vaults/{id}/settings", handler<State, PathValue, Headers>(&web::gui_vault_settings)},
      {"POST", "/gui/vaults/{id}/assign",
       handler<State, Peer, PathValue, Headers, Form<web::AssignForm>>(&web::gui_assign_member)},
      {"POST", "/gui/vaults/{id}/revoke",
       handler<State, Peer, PathValue, Headers, Form<web::RevokeForm>>(&web::gui_revoke_member)},
      {"POST", "/gui/vaults/{id}/rotate",
       handler<State, Peer, PathValue, Headers>(&web::gui_rotate_vault_key)},
  };
}

}  // namespace qm::routes
