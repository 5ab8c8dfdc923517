/*
 * Answers the browser requests for the dashboard, vault creation, the vault and settings pages,
 * membership and key rotation. A request passes the session check, then the seal check, then the
 * rights check, before vault data is shown or changed; the dashboard instead starts with the
 * instance's own state. Handlers for one vault get these steps from vault_gui_guard, except the
 * settings page, whose rights check sits in render_vault_settings. Changes to members or keys then
 * fetch the master key, call the vault layer, write the audit row and answer, in that order, so a
 * refused or failed change leaves no success row.
 */
#include "web/handlers/vaults.hpp"

#include <utility>

#include "audit/audit_log.hpp"
#include "auth/guards.hpp"
#include "platform/sqlite/pool.hpp"
#include "seal/system_init.hpp"
#include "secrets/secrets.hpp"
#include "state/app_state.hpp"
#include "users/names.hpp"
#include "users/users.hpp"
#include "vault/rotation.hpp"
#include "vault/vaults.hpp"
#include "web/pages/layout.hpp"
#include "web/request_helpers.hpp"
#include "web/pages/vault_pages.hpp"

namespace qm::web {

namespace {

http::Response master_only_page(std::string_view username) {
  return html_response(
      message_page(username, "Access denied", "Only the master user can perform this action."), 403);
}

std::string settings_location(std::string_view vault_id) {
  return "/gui/vaults/" + std::string(vault_id) + "/settings";
}

}  // namespace

// The status is 200, so a caller that looks only at the status cannot tell this page from a normal
// one.
http::Response vault_sealed_page(std::string_view username) {
  return html_response(
      message_page(username, "Instance sealed",
                   "Unseal Quillmere via /v1/sys/unseal before accessing vaults and secrets."),
      200);
}

// Returns either the context a handler works with or the finished answer it must send unchanged.
// The order matters: nobody without a session learns the seal state or whether a vault exists, and
// the vault tables are not read while sealed. With Skip the name and description in the context
// are not filled in, so only handlers that do not use them may pass it.
boost::asio::awaitable<std::expected<VaultContext, http::Response>> vault_gui_guard(
    AppState& state, std::span<const http::Header> headers, std::string_view vault_id, vault::VaultRule rule,
    vault::VaultLookup lookup) {
  auto session = co_await auth::current_gui_session(state, headers);
  if (!session) co_return std::unexpected(see_other("/gui/login"));
  if (co_await is_sealed(state)) co_return std::unexpected(vault_sealed_page(session->username));

  VaultContext ctx;
  if (lookup == vault::VaultLookup::MustExist) {
    // The result has two layers: the outer one fails on a database error, the inner one is empty
    // when no vault has this id. They give different answers, so both must be tested before the
    // row is used.
    auto vault = co_await vault::get_vault(*state.db, vault_id);
    if (!vault) co_return std::unexpected(error_into_response(std::move(vault.error())));
    if (!*vault) co_return std::unexpected(vault_not_found_page(session->username));
    ctx.vault_name = std::move((*vault)->name);
    ctx.vault_description = (*vault)->description.value_or(std::string());
  }
  auto access = co_await auth::vault_access(state, *session, vault_id);
  if (!access) co_return std::unexpected(error_into_response(std::move(access.error())));
  // The rule sees the master flag and the optional role separately, because a master user may hold
  // no role in the vault.
  if (!vault::access_allows(rule, access->is_master, access->role))
    co_return std::unexpected(access_denied_page(session->username));
  ctx.is_master = access->is_master;
  ctx.role = access->role;
  // The session is moved out last, since the refusals above still read its username.
  ctx.session = std::move(*session);
  co_return ctx;
}

// Reads the vault and the caller's role afresh instead of taking them from a guard. The POST
// handlers reach it with a context built with Skip, which holds no vault name, and a role lost
// since their guard ran is noticed here. It checks neither the session nor the seal, so callers
// must have done both.
boost::asio::awaitable<AppResult<http::Response>> render_vault_settings(
    AppState& state, const AuthenticatedUser& user, std::string_view vault_id,
    std::optional<std::string_view> notice) {
  auto vault = co_await vault::get_vault(*state.db, vault_id);
  if (!vault) co_return std::unexpected(std::move(vault.error()));
  if (!*vault) co_return vault_not_found_page(user.username);
  auto access = co_await auth::vault_access(state, user, vault_id);
  if (!access) co_return std::unexpected(std::move(access.error()));
  if (!vault::access_allows(vault::VaultRule::AdminOrMaster, access->is_master, access->role))
    co_return access_denied_page(user.username);
  auto members = co_await vault::list_vault_members(*state.db, vault_id);
  if (!members) co_return std::unexpected(std::move(members.error()));
  co_return html_response(
      members_page(user.username, vault_id, (*vault)->name, *members, user.user_id, notice));
}

// The checks run from the instance to the person: an uninitialised or sealed instance goes to
// unsealing, one without users goes to setup, and only then is a session looked for. Asking for
// the session first would send a fresh instance to a login that no user could pass.
boost::asio::awaitable<http::Response> gui_dashboard(std::shared_ptr<AppState> state,
                                                     std::vector<http::Header> headers) {
  auto status = co_await seal::instance_status(*state);
  if (!status) co_return error_into_response(std::move(status.error()));
  if (!status->initialized || status->sealed) co_return see_other("/gui/unseal");
  auto count = co_await users::count_users(*state->db);
  if (!count) co_return error_into_response(std::move(count.error()));
  if (*count == 0) co_return see_other("/gui/setup");

  auto session = co_await auth::current_gui_session(*state, headers);
  if (!session) {
    // An entry that exists but was not handed out has expired: the dashboard removes it.
    if (auto hash = auth::session_hash_from_headers(headers)) {
      bool present = false;
      {
        // The read guard lives only in this inner block. delete_gui_session removes the entry from
        // the same map, so holding the guard across that await could block the removal.
        auto sessions = co_await state->sessions.read();
        present = sessions->contains(*hash);
      }
      if (present) co_await auth::delete_gui_session(*state, std::move(*hash));
    }
    co_return see_other("/gui/login");
  }

  // The seal state is read again because the redirect above tested an earlier reading, and other
  // requests can run during the awaits in between.
  const bool sealed = co_await is_sealed(*state);
  auto vaults = co_await vault::list_vaults_for_user(*state->db, session->user_id, session->is_master);
  if (!vaults) co_return error_into_response(std::move(vaults.error()));
  co_return html_response(dashboard_page(session->username, session->is_master, sealed, *vaults));
}

boost::asio::awaitable<http::Response> gui_new_vault_form(std::shared_ptr<AppState> state,
                                                          std::vector<http::Header> headers) {
  auto session = co_await auth::current_gui_session(*state, headers);
  if (!session) co_return see_other("/gui/login");
  // The seal is tested before the master flag, so while sealed a user who is not the master gets
  // the sealed page, not the 403 page.
  if (co_await is_sealed(*state)) co_return vault_sealed_page(session->username);
  if (!session->is_master) co_return master_only_page(session->username);
  co_return html_response(new_vault_page(session->username, std::nullopt));
}

// Repeats the checks of gui_new_vault_form, because a POST can arrive without the form ever having
// been opened.
boost::asio::awaitable<http::Response> gui_create_vault(std::shared_ptr<AppState> state,
                                                        std::vector<http::Header> headers, VaultForm form) {
  auto session = co_await auth::current_gui_session(*state, headers);
  if (!session) co_return see_other("/gui/login");
  if (co_await is_sealed(*state)) co_return vault_sealed_page(session->username);
  if (!session->is_master) co_return master_only_page(session->username);
  auto master_key = co_await auth::require_master_key(*state);
  if (!master_key) co_return error_into_response(std::move(master_key.error()));

  auto id =
      co_await vault::create_vault(*state->db, *master_key, form.name, form.description, session->user_id);
  if (!id) {
    // Only BadRequest carries a message about the input, so only that kind returns to the form;
    // other kinds become the general error answer.
    if (id.error().kind == AppError::Kind::BadRequest)
      co_return html_response(new_vault_page(session->username, id.error().text), 400);
    co_return error_into_response(std::move(id.error()));
  }
  // The redirect makes the browser load the new vault with a GET, so reloading that page does not
  // create a second vault.
  co_return see_other("/gui/vaults/" + *id);
}

boost::asio::awaitable<http::Response> gui_show_vault(std::shared_ptr<AppState> state, std::string id,
                                                      std::vector<http::Header> headers) {
  auto ctx = co_await vault_gui_guard(*state, headers, id, vault::VaultRule::AnyRoleOrMaster,
                                      vault::VaultLookup::MustExist);
  if (!ctx) co_return std::move(ctx.error());
  std::vector<storage::SecretPathRow> paths;
  // A master without a role in this vault skips the query, and the page receives an empty list
  // together with a false membership flag, which keeps that case apart from a member of an empty
  // vault.
  if (ctx->role) {
    auto listed = co_await secrets::list_live_secret_paths(*state->db, id);
    if (!listed) co_return error_into_response(std::move(listed.error()));
    paths = std::move(*listed);
  }
  // This comparison relies on the order of the VaultRole values: Editor and whatever ranks above
  // it may write. A master without a role gets may_write false and may_manage true; an Editor who
  // is not the master gets the reverse.
  const bool may_write = ctx->role && *ctx->role >= vault::VaultRole::Editor;
  const bool may_manage = ctx->is_master || ctx->role == vault::VaultRole::Admin;
  co_return html_response(vault_page(std::nullopt, ctx->session.username, id, ctx->vault_name,
                                     ctx->vault_description, paths, ctx->role.has_value(), may_write,
                                     may_manage));
}

boost::asio::awaitable<http::Response> gui_vault_settings(std::shared_ptr<AppState> state, std::string id,
                                                          std::vector<http::Header> headers) {
  // Session and seal are checked here and the rights in render_vault_settings, so vault_gui_guard
  // would only repeat the work.
  auto session = co_await auth::current_gui_session(*state, headers);
  if (!session) co_return see_other("/gui/login");
  if (co_await is_sealed(*state)) co_return vault_sealed_page(session->username);
  auto page = co_await render_vault_settings(*state, *session, id, std::nullopt);
  if (!page) co_return error_into_response(std::move(page.error()));
  co_return std::move(*page);
}

boost::asio::awaitable<http::Response> gui_assign_member(std::shared_ptr<AppState> state,
                                                         net::SocketAddress peer, std::string id,
                                                         std::vector<http::Header> headers, AssignForm form) {
  auto ctx = co_await vault_gui_guard(*state, headers, id, vault::VaultRule::AdminOrMaster,
                                      vault::VaultLookup::Skip);
  if (!ctx) co_return std::move(ctx.error());

  // The lambda is a coroutine that captures by reference, so it must be awaited while this
  // handler's frame is alive, as both uses do. The notice is a view as well, and its text must
  // last until the page is built.
  auto settings_with = [&](std::string_view notice) -> boost::asio::awaitable<http::Response> {
    auto page = co_await render_vault_settings(*state, ctx->session, id, notice);
    if (!page) co_return error_into_response(std::move(page.error()));
    co_return std::move(*page);
  };

  // The role is parsed before the master key is fetched, so a mistyped role gets its message
  // without touching the key.
  const auto role = vault::parse_vault_role(users::trim_white_space(form.role));
  if (!role) co_return co_await settings_with("Invalid role.");
  auto master_key = co_await auth::require_master_key(*state);
  if (!master_key) co_return error_into_response(std::move(master_key.error()));

  const std::string username = users::trim_white_space(form.username);
  auto assigned =
      co_await vault::assign_vault_member(*state->db, id, username, *role, ctx->session.user_id, *master_key);
  if (!assigned) {
    if (assigned.error().kind == AppError::Kind::BadRequest)
      co_return co_await settings_with(assigned.error().text);
    co_return error_into_response(std::move(assigned.error()));
  }
  // Reached only after the assignment succeeded. The row records 200 as the outcome, although the
  // browser is sent a 303.
  co_await record_gui_audit(*state, peer, headers, "GRANT", ctx->session.user_id, id, std::nullopt, 200);
  co_return see_other(settings_location(id));
}

// Needs the master key because removing a member also rotates the vault key. Unlike
// gui_assign_member, failures of any kind go to the general error answer and not back to the
// settings page.
boost::asio::awaitable<http::Response> gui_revoke_member(std::shared_ptr<AppState> state,
                                                         net::SocketAddress peer, std::string id,
                                                         std::vector<http::Header> headers, RevokeForm form) {
  auto ctx = co_await vault_gui_guard(*state, headers, id, vault::VaultRule::AdminOrMaster,
                                      vault::VaultLookup::Skip);
  if (!ctx) co_return std::move(ctx.error());
  auto master_key = co_await auth::require_master_key(*state);
  if (!master_key) co_return error_into_response(std::move(master_key.error()));
  auto revoked = co_await vault::revoke_vault_member(*state->db, id, form.user_id, *master_key);
  if (!revoked) co_return error_into_response(std::move(revoked.error()));
  co_await record_gui_audit(*state, peer, headers, "REVOKE", ctx->session.user_id, id, std::nullopt, 200);
  // Following this redirect checks the rights again, so an admin who has just removed their own
  // membership would get the 403 page.
  co_return see_other(settings_location(id));
}

boost::asio::awaitable<http::Response> gui_rotate_vault_key(std::shared_ptr<AppState> state,
                                                            net::SocketAddress peer, std::string id,
                                                            std::vector<http::Header> headers) {
  auto ctx = co_await vault_gui_guard(*state, headers, id, vault::VaultRule::AdminOrMaster,
                                      vault::VaultLookup::Skip);
  if (!ctx) co_return std::move(ctx.error());
  auto master_key = co_await auth::require_master_key(*state);
  if (!master_key) co_return error_into_response(std::move(master_key.error()));
  auto rotated = co_await vault::rotate_vault_key(*state->db, id, *master_key);
  if (!rotated) co_return error_into_response(std::move(rotated.error()));
  co_await record_gui_audit(*state, peer, headers, "ROTATE", ctx->session.user_id, id, std::nullopt, 200);
  // Answering with the page itself, not a redirect, is what carries the notice. By now the key is
  // rotated and the audit row requested, so an error from rendering does not mean that the
  // rotation failed.
  auto page = co_await render_vault_settings(*state, ctx->session, id, "Vault key rotated.");
  if (!page) co_return error_into_response(std::move(page.error()));
  co_return std::move(*page);
}

}  // namespace qm::web
