#pragma once
// The key/value API: GET, POST and DELETE /v1/secret/data/{*path}, GET /v1/secret/metadata and
// GET /v1/secret/metadata/{*path}.
//
// Every handler runs the API-token check first (api/routes/token_check.hpp) and answers its refusal
// unchanged; it then works only on the vault the token is bound to (no route takes a vault from the
// request) and writes one audit row per request before it answers: a read's or write's row commits
// in the store's own transaction, every other row goes through audit_kv_request.
// Successes are the response envelope (api/envelope.hpp), failures the AppError answers. `path` is
// the captured rest of the URL path, percent-decoded by the router, used unchanged.
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "api/bodies.hpp"
#include "platform/http/message.hpp"
#include "platform/net/ip_address.hpp"

namespace qm {
struct AppState;
}

namespace qm::api {

// GET /v1/secret/data/{*path}: the current live version, counted against its read limit (burnt at
// the limit). 200 {"data":<value>,"metadata":{"destroyed":false,"reads_remaining":n|null,
// "version":v}} with audit "READ" 200; 404 "not found" with audit "READ" 404; a store failure 500
// without an audit row; a token revoked after its check 403 with audit "READ" 403.
boost::asio::awaitable<http::Response> kv_read(std::shared_ptr<AppState> state, net::SocketAddress peer,
                                               std::string path, std::vector<http::Header> headers);

// HEAD /v1/secret/data/{*path}: the GET's token check (its refusals, audit rows and last_used_at),
// then the current live version looked up without decrypting it and without counting a read: 200
// with audit "READ" 200, or 404 with audit "READ" 404; a corrupt stored version 500 without an audit
// row. The answer carries the status and headers a GET would send now, Content-Length included; the
// router sends no body. Never changes read_count, destroyed or a value.
boost::asio::awaitable<http::Response> kv_head(std::shared_ptr<AppState> state, net::SocketAddress peer,
                                               std::string path, std::vector<http::Header> headers);

// POST /v1/secret/data/{*path}: adds a version (stored under the trimmed path). 200
// {"destroyed":false,"version":n} with audit "WRITE" 200; a read-only token 403 with audit
// "WRITE" 403; a token without a recorded creator 500 ("token has no owner"); the store's 400s
// ("secret path is required", "max reads must be at least 1") and 500s without an audit row; a token
// revoked after its check 403 with audit "WRITE" 403.
boost::asio::awaitable<http::Response> kv_write(std::shared_ptr<AppState> state, net::SocketAddress peer,
                                                std::string path, std::vector<http::Header> headers,
                                                WriteBody body);

// DELETE /v1/secret/data/{*path}: soft-deletes the current live version only (the path untrimmed),
// so the next older live version becomes current. 204 with an empty body and audit "DELETE" 204,
// also when nothing was deleted; a read-only token 403 with audit "DELETE" 403; a database failure
// 500 without an audit row.
boost::asio::awaitable<http::Response> kv_delete(std::shared_ptr<AppState> state, net::SocketAddress peer,
                                                 std::string path, std::vector<http::Header> headers);

// GET /v1/secret/metadata: list_secret_paths with the empty path.
boost::asio::awaitable<http::Response> kv_metadata_root(std::shared_ptr<AppState> state,
                                                        net::SocketAddress peer,
                                                        std::vector<http::Header> headers,
                                                        MetadataQuery query);

// GET /v1/secret/metadata/{*path}: list_secret_paths with the captured path.
boost::asio::awaitable<http::Response> kv_metadata(std::shared_ptr<AppState> state, net::SocketAddress peer,
                                                   std::string path, std::vector<http::Header> headers,
                                                   MetadataQuery query);

// The listing of both metadata routes: the token check ("LIST", `path` as given); `list` false is
// 400 "only ?list=true is supported on metadata" without an audit row; then every live path of the
// token's vault that equals the prefix (`path` without its trailing '/') or lies below it ("prefix/"
// ...), all paths for an empty prefix, in the store's order. 200 {"keys":[...]} with audit "LIST"
// 200 (the path as given); a database failure 500 without an audit row.
boost::asio::awaitable<http::Response> list_secret_paths(AppState& state, std::string path, bool list,
                                                         std::span<const http::Header> headers,
                                                         const net::SocketAddress& peer);

}  // namespace qm::api
