#include "api/routes/kv.hpp"

#include <utility>

#include "api/envelope.hpp"
#include "api/routes/token_check.hpp"
#include "audit/audit_log.hpp"
#include "error/app_error.hpp"
#include "platform/json/json.hpp"
#include "secrets/secrets.hpp"
#include "state/app_state.hpp"

namespace qm::api {
namespace {

constexpr std::string_view kListOnlyText = "only ?list=true is supported on metadata";

// The prefix a listing filters by: the path without its trailing slashes.
std::string_view listing_prefix(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return path;
}

http::Response no_content() {
  http::Response r;
  r.status = 204;
  return r;
}

// The envelope of a read: data {"data": value, "metadata": {"destroyed": false, "reads_remaining":
// n|null, "version": v}}.
http::Response read_answer(json::Value value, std::int64_t version,
                           std::optional<std::int64_t> reads_remaining) {
  json::Object metadata;
  metadata.emplace("destroyed", false);
  metadata.emplace("reads_remaining", reads_remaining ? json::Value(*reads_remaining) : json::Value());
  metadata.emplace("version", version);
  json::Object data;
  data.emplace("data", std::move(value));
  data.emplace("metadata", std::move(metadata));
  return write_api_response(new_api_response(json::Value(std::move(data))));
}

// A JSON value whose compact text is `length` bytes long (at least 1): a digit, or a string of 'x'.
json::Value value_of_length(std::size_t length) {
  if (length < 2) return json::Value(std::int64_t{0});
  return json::Value(std::string(length - 2, 'x'));
}

// The answer to a failure of the store step of a read or write. A token revoked after its check
// (its wrap no longer opens the vault) is refused like a token the check refuses for its policy:
// audit row 403, then 403. Every other failure is answered without an audit row.
boost::asio::awaitable<http::Response> store_failure(AppState& state, const TokenAuth& auth,
                                                     std::string_view operation, const std::string& path,
                                                     AppError error) {
  if (error.kind == AppError::Kind::PermissionDenied)
    co_await audit_kv_request(state, auth, std::string(operation), path, 403);
  co_return error_into_response(std::move(error));
}

// The audit row of an authenticated read or write, committed in the store's own transaction:
// `found_code` when a live version was found, else `missing_code`. A row that cannot be stored is
// remembered in `failure`, to be logged once the request's data has committed.
secrets::CompanionWrite audit_with_store(const TokenAuth& auth, std::string_view operation,
                                         const std::string& path, std::int64_t found_code,
                                         std::int64_t missing_code, std::optional<db::DbError>& failure) {
  return [&auth, operation, &path, found_code, missing_code, &failure](db::Connection& c, bool found) {
    const AuditEvent row = make_audit_row(auth.audit_key, std::string(operation), std::string(kApiActorType),
                                          auth.vault_id, path, auth.id, auth.source_ip,
                                          found ? found_code : missing_code);
    auto done = insert_audit_row(c, row);
    if (!done) failure = done.error();
    return done;
  };
}

// The answer to a counted read once its transaction has ended.
boost::asio::awaitable<http::Response> read_finished(AppState& state, const TokenAuth& auth,
                                                     const std::string& path,
                                                     AppResult<std::optional<secrets::SecretRead>> read,
                                                     const std::optional<db::DbError>& audit_failure) {
  if (!read) co_return co_await store_failure(state, auth, kReadOperation, path, std::move(read.error()));
  if (audit_failure) log_audit_failure(*audit_failure);
  if (!*read) co_return error_into_response(AppError::not_found());
  secrets::SecretRead& secret = **read;
  co_return read_answer(std::move(secret.value), secret.version, secret.reads_remaining);
}

}  // namespace

boost::asio::awaitable<http::Response> kv_read(std::shared_ptr<AppState> state, net::SocketAddress peer,
                                               std::string path, std::vector<http::Header> headers) {
  // The audit row (200, or 404 without a live version) commits with the counted read. A token that
  // passes has its check and the read in one write; any other token is checked on its own first.
  std::optional<db::DbError> audit_failure;
  std::optional<AppResult<std::optional<secrets::SecretRead>>> read;
  auto checked = co_await authenticate_api_token_in_write(
      *state, headers, peer, path, [&](db::Connection& c, const TokenAuth& auth) -> std::expected<void, db::DbError> {
        auto done = secrets::read_secret_in(c, auth.vault_id, path, auth.vault_key_source(),
                                            audit_with_store(auth, kReadOperation, path, 200, 404, audit_failure));
        if (!done) return std::unexpected(std::move(done.error()));
        read.emplace(std::move(*done));
        return {};
      });
  if (checked) {
    // A write that did not commit hands out nothing of what its read found.
    if (checked->failure) read.emplace(std::unexpected(db_error_to_internal(*checked->failure)));
    co_return co_await read_finished(*state, checked->auth, path, std::move(*read), audit_failure);
  }

  auto auth = co_await authenticate_api_token(*state, headers, peer, path, kReadOperation);
  if (!auth) co_return std::move(auth.error());
  audit_failure.reset();
  auto plain = co_await secrets::read_secret(*state->db, auth->vault_id, path, auth->vault_key_source(),
                                             audit_with_store(*auth, kReadOperation, path, 200, 404, audit_failure));
  co_return co_await read_finished(*state, *auth, path, std::move(plain), audit_failure);
}

boost::asio::awaitable<http::Response> kv_head(std::shared_ptr<AppState> state, net::SocketAddress peer,
                                               std::string path, std::vector<http::Header> headers) {
  auto auth = co_await authenticate_api_token(*state, headers, peer, path, kReadOperation);
  if (!auth) co_return std::move(auth.error());

  auto stat = co_await secrets::stat_secret(*state->db, auth->vault_id, path);
  if (!stat) co_return error_into_response(std::move(stat.error()));
  if (!*stat) {
    co_await audit_kv_request(*state, *auth, std::string(kReadOperation), path, 404);
    co_return error_into_response(AppError::not_found());
  }
  co_await audit_kv_request(*state, *auth, std::string(kReadOperation), path, 200);
  // The GET answer with a stand-in of the stored value's length in place of the value: the same
  // headers and Content-Length as the GET would send, and no secret in memory. The router sends
  // none of the body.
  co_return read_answer(value_of_length((*stat)->value_length), (*stat)->version, (*stat)->reads_remaining);
}

boost::asio::awaitable<http::Response> kv_write(std::shared_ptr<AppState> state, net::SocketAddress peer,
                                                std::string path, std::vector<http::Header> headers,
                                                WriteBody body) {
  // The path rule judges the path the write stores; the refusal's row keeps the path as sent.
  const std::string stored_path = secrets::stored_secret_path(path);
  auto auth = co_await authenticate_api_token(*state, headers, peer, path, kWriteOperation, stored_path);
  if (!auth) co_return std::move(auth.error());
  if (!auth->writable) {
    co_await audit_kv_request(*state, *auth, std::string(kWriteOperation), path, 403);
    co_return error_into_response(AppError::permission_denied());
  }
  if (!auth->created_by) co_return error_into_response(AppError::internal("token has no owner"));

  std::optional<std::int64_t> max_reads;
  if (body.options) max_reads = body.options->max_reads;
  // The audit row commits with the new version.
  std::optional<db::DbError> audit_failure;
  auto version = co_await secrets::write_secret(*state->db, auth->vault_id, path, body.data, max_reads,
                                                *auth->created_by, auth->vault_key_source(), auth->audit_key,
                                                audit_with_store(*auth, kWriteOperation, path, 200, 200, audit_failure));
  if (!version)
    co_return co_await store_failure(*state, *auth, kWriteOperation, path, std::move(version.error()));
  if (audit_failure) log_audit_failure(*audit_failure);

  json::Object data;
  data.emplace("destroyed", false);
  data.emplace("version", *version);
  co_return write_api_response(new_api_response(json::Value(std::move(data))));
}

boost::asio::awaitable<http::Response> kv_delete(std::shared_ptr<AppState> state, net::SocketAddress peer,
                                                 std::string path, std::vector<http::Header> headers) {
  auto auth = co_await authenticate_api_token(*state, headers, peer, path, kDeleteOperation);
  if (!auth) co_return std::move(auth.error());
  if (!auth->writable) {
    co_await audit_kv_request(*state, *auth, std::string(kDeleteOperation), path, 403);
    co_return error_into_response(AppError::permission_denied());
  }
  auto done = co_await secrets::delete_latest_secret_version(*state->db, auth->vault_id, path);
  if (!done) co_return error_into_response(std::move(done.error()));
  co_await audit_kv_request(*state, *auth, std::string(kDeleteOperation), path, 204);
  co_return no_content();
}

boost::asio::awaitable<http::Response> list_secret_paths(AppState& state, std::string path, bool list,
                                                         std::span<const http::Header> headers,
                                                         const net::SocketAddress& peer) {
  auto auth = co_await authenticate_api_token(state, headers, peer, path, kListOperation);
  if (!auth) co_return std::move(auth.error());
  if (!list) co_return error_into_response(AppError::bad_request(std::string(kListOnlyText)));

  // The store reads only the paths at or under the prefix ("db" keeps db and db/..., not dbx).
  auto rows = co_await secrets::list_live_secret_paths_under(*state.db, auth->vault_id, listing_prefix(path));
  if (!rows) co_return error_into_response(std::move(rows.error()));
  json::Array keys;
  for (auto& row : *rows) keys.emplace_back(std::move(row.path));
  co_await audit_kv_request(state, *auth, std::string(kListOperation), path, 200);

  json::Object data;
  data.emplace("keys", std::move(keys));
  co_return write_api_response(new_api_response(json::Value(std::move(data))));
}

boost::asio::awaitable<http::Response> kv_metadata_root(std::shared_ptr<AppState> state,
                                                        net::SocketAddress peer,
                                                        std::vector<http::Header> headers,
                                                        MetadataQuery query) {
  co_return co_await list_secret_paths(*state, std::string(), query.list, headers, peer);
}

boost::asio::awaitable<http::Response> kv_metadata(std::shared_ptr<AppState> state, net::SocketAddress peer,
                                                   std::string path, std::vector<http::Header> headers,
                                                   MetadataQuery query) {
  co_return co_await list_secret_paths(*state, std::move(path), query.list, headers, peer);
}

}  // namespace qm::api
