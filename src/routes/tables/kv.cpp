#include "api/routes/kv.hpp"

#include "routes/tables/tables.hpp"

namespace qm::routes {

using router::handler;
using router::Headers;
using router::Json;
using router::PathValue;
using router::Peer;
using router::Query;

std::vector<RouteEntry> kv_api_routes() {
  return {
      {"GET", "/v1/secret/data/{*path}", handler<State, Peer, PathValue, Headers>(&api::kv_read)},
      // A HEAD of a secret must not use up a read: it has its own handler instead of the GET's.
      {"HEAD", "/v1/secret/data/{*path}", handler<State, Peer, PathValue, Headers>(&api::kv_head)},
      {"POST", "/v1/secret/data/{*path}",
       handler<State, Peer, PathValue, Headers, Json<api::WriteBody>>(&api::kv_write)},
      {"DELETE", "/v1/secret/data/{*path}", handler<State, Peer, PathValue, Headers>(&api::kv_delete)},
      {"GET", "/v1/secret/metadata",
       handler<State, Peer, Headers, Query<api::MetadataQuery>>(&api::kv_metadata_root)},
      {"GET", "/v1/secret/metadata/{*path}",
       handler<State, Peer, PathValue, Headers, Query<api::MetadataQuery>>(&api::kv_metadata)},
  };
}

}  // namespace qm::routes
