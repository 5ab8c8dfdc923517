/*
 * Serves the AppRole pages of a vault: listing, creating, issuing secret ids and deleting. Each
 * handler first awaits the vault guard and returns the guard's own response if it refuses, so no
 * AppRole query runs for a refused caller. Changes that succeed end in a redirect back to the
 * list, except issuing, which must show its result directly. Creation shares the list renderer
 * with the plain listing so that a refused form comes back with the current roles.
 */
#include "web/handlers/approles.hpp"

#include <optional>
#include <utility>

#include "approle/approle.hpp"
#include "error/app_error.hpp"
#include "state/app_state.hpp"
#include "vault/vaults.hpp"
#include "web/pages/approle_pages.hpp"
#include "web/pages/layout.hpp"
#include "web/request_helpers.hpp"

namespace qm::web {

namespace {

using vault::VaultLookup;
using vault::VaultRule;

std::string approles_path(std::string_view vault_id) {
  return "/gui/vaults/" + std::string(vault_id) + "/approles";
}

// The AppRoles page with the current list; a failed list read is the AppError answer.
boost::asio::awaitable<http::Response> render_list(AppState& state, const VaultContext& ctx,
                                                   const std::string& id,
                                                   std::optional<std::string_view> error, int status) {
  // Reads the list afresh on each call, so a page shown after a refused creation also reflects
  // roles added meanwhile. The caller's status is used only if this read succeeds.
  auto roles = co_await approle::list_vault_approles(*state.db, id);
  if (!roles) co_return error_into_response(std::move(roles.error()));
  co_return html_response(approles_page(ctx.session.username, id, ctx.vault_name, *roles, error), status);
}

}  // namespace

boost::asio::awaitable<http::Response> gui_approles(std::shared_ptr<AppState> state, std::string id,
                                                    std::vector<http::Header> headers) {
  auto ctx = co_await vault_gui_guard(*state, headers, id, VaultRule::EditorOrAdmin, VaultLookup::MustExist);
  if (!ctx) co_return std::move(ctx.error());
  co_return co_await render_list(*state, *ctx, id, std::nullopt, 200);
}

boost::asio::awaitable<http::Response> gui_create_approle(std::shared_ptr<AppState> state, std::string id,
                                                          std::vector<http::Header> headers,
                                                          ApproleForm form) {
  auto ctx = co_await vault_gui_guard(*state, headers, id, VaultRule::EditorOrAdmin, VaultLookup::MustExist);
  if (!ctx) co_return std::move(ctx.error());

  // The vault id is copied rather than moved because the redirect or the re-rendered page still
  // needs it below. The remaining form texts are converted here, since the form decoder delivers
  // only strings.
  approle::NewApprole role{
      .vault_id = id,
      .name = std::move(form.name),
      .allowed_paths = split_lines(form.allowed_paths),
      .allowed_ips = split_lines(form.allowed_ips),
      .token_ttl = approle::ttl_seconds_from_hours(form.ttl_hours),
      .writable = approle::writable_from_access(form.access),
      .created_by = ctx->session.user_id,
  };
  auto created = co_await approle::create_approle(*state->db, std::move(role));
  if (created) co_return see_other(approles_path(id));
  // Only a BadRequest goes back onto the page; other kinds become the general error answer. The
  // error text is passed as a view, which holds because this suspended coroutine keeps `created`
  // alive while the page renders.
  if (created.error().kind == AppError::Kind::BadRequest)
    co_return co_await render_list(*state, *ctx, id, created.error().text, 400);
  co_return error_into_response(std::move(created.error()));
}

boost::asio::awaitable<http::Response> gui_issue_secret_id(std::shared_ptr<AppState> state,
                                                           std::pair<std::string, std::string> ids,
                                                           std::vector<http::Header> headers) {
  // The bindings refer into the `ids` parameter, which lives in the coroutine frame, so they stay
  // usable across each co_await.
  auto& [id, rid] = ids;
  auto ctx = co_await vault_gui_guard(*state, headers, id, VaultRule::EditorOrAdmin, VaultLookup::MustExist);
  if (!ctx) co_return std::move(ctx.error());

  auto issued = co_await approle::issue_secret_id(*state->db, id, rid);
  if (!issued) co_return error_into_response(std::move(issued.error()));
  // Two layers: the outer result reports a failed operation, while an empty inner value means this
  // vault has no such role.
  if (!*issued) co_return vault_not_found_page(ctx->session.username);
  co_return html_response(
      secret_id_page(ctx->session.username, id, (*issued)->role_id, (*issued)->secret_id));
}

boost::asio::awaitable<http::Response> gui_delete_approle(std::shared_ptr<AppState> state,
                                                          std::pair<std::string, std::string> ids,
                                                          std::vector<http::Header> headers) {
  auto& [id, rid] = ids;
  // Lookup is skipped here, unlike in the other handlers, so the guard decides on the access rule
  // without first reporting a missing vault.
  auto ctx = co_await vault_gui_guard(*state, headers, id, VaultRule::EditorOrAdmin, VaultLookup::Skip);
  if (!ctx) co_return std::move(ctx.error());

  // Passing both ids limits the deletion to this vault: a role id belonging to another vault
  // matches nothing, and the redirect follows all the same.
  auto deleted = co_await approle::delete_approle(*state->db, id, rid);
  if (!deleted) co_return error_into_response(std::move(deleted.error()));
  co_return see_other(approles_path(id));
}

}  // namespace qm::web
