#include "api/routes/kv.hpp"

#include <utility>

#include "api/envelope.hpp"
#include "api/routes/token_check.hpp"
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

// Whether a stored path lies at or below the prefix ("db" keeps db and db/..., not dbx).
bool under_prefix(std::string_view stored, std::string_view prefix) {
  if (prefix.empty() || stored == prefix) return true;
  return stored.size() > prefix.size() && stored.starts_with(prefix) && stored[prefix.size()] == '/';
}

http::Response no_content() {
  http::Response r;
  r.status = 204;
  return r;
}

}  // namespace

boost::asio::awaitable<http::Response> kv_read(std::shared_ptr<AppState> state, net::SocketAddress peer,
                                               std::string path, std::vector<http::Header> headers) {
  auto auth = co_await authenticate_api_token(*state, headers, peer, path, kReadOperation);
  if (!auth) co_return std::move(auth.error());

  auto read = co_await secrets::read_secret(*state->db, auth->vault_id, path, auth->vault_key);
  if (!read) co_return error_into_response(std::move(read.error()));
  if (!*read) {
    co_await audit_kv_request(*state, *auth, std::string(kReadOperation), path, 404);
    co_return error_into_response(AppError::not_found());
  }
  secrets::SecretRead& secret = **read;
  co_await audit_kv_request(*state, *auth, std::string(kReadOperation), path, 200);

  json::Object metadata;
  metadata.emplace("destroyed", false);
  metadata.emplace("reads_remaining",
                   secret.reads_remaining ? json::Value(*secret.reads_remaining) : json::Value());
  metadata.emplace("version", secret.version);
  json::Object data;
  data.emplace("data", std::move(secret.value));
  data.emplace("metadata", std::move(metadata));
  co_return write_api_response(new_api_response(json::Value(std::move(data))));
}

boost::asio::awaitable<http::Response> kv_write(std::shared_ptr<AppState> state, net::SocketAddress peer,
                                                std::string path, std::vector<http::Header> headers,
                                                WriteBody body) {
  auto auth = co_await authenticate_api_token(*state, headers, peer, path, kWriteOperation);
  if (!auth) co_return std::move(auth.error());
  if (!auth->writable) {
    co_await audit_kv_request(*state, *auth, std::string(kWriteOperation), path, 403);
    co_return error_into_response(AppError::permission_denied());
  }
  if (!auth->created_by) co_return error_into_response(AppError::internal("token has no owner"));

  std::optional<std::int64_t> max_reads;
  if (body.options) max_reads = body.options->max_reads;
  auto version = co_await secrets::write_secret(*state->db, auth->vault_id, path, body.data, max_reads,
                                                *auth->created_by, auth->vault_key, auth->audit_key);
  if (!version) co_return error_into_response(std::move(version.error()));
  co_await audit_kv_request(*state, *auth, std::string(kWriteOperation), path, 200);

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

  auto rows = co_await secrets::list_live_secret_paths(*state.db, auth->vault_id);
  if (!rows) co_return error_into_response(std::move(rows.error()));
  const std::string_view prefix = listing_prefix(path);
  json::Array keys;
  for (auto& row : *rows)
    if (under_prefix(row.path, prefix)) keys.emplace_back(std::move(row.path));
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
