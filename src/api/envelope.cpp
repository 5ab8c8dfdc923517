/*
 * Builds the success envelope, turns it into JSON text and puts that in an HTTP response. The text
 * is assembled piece by piece, which keeps the members in their declared order; json::Object would
 * sort them by key.
 */
#include "api/envelope.hpp"

#include "platform/codec/uuid.hpp"

namespace qm::api {

ApiResponse new_api_response(json::Value data) {
  ApiResponse r;
  r.request_id = codec::uuid_v4();
  r.data = std::move(data);
  return r;
}

std::string serialize_api_response(const ApiResponse& r) {
  std::string out = "{\"request_id\":";
  out += json::quote(r.request_id);
  out += ",\"lease_id\":";
  out += json::quote(r.lease_id);
  out += ",\"renewable\":";
  out += r.renewable ? "true" : "false";
  out += ",\"lease_duration\":";
  out += std::to_string(r.lease_duration);
  out += ",\"data\":";
  out += json::write(r.data);
  out += ",\"wrap_info\":";
  out += r.wrap_info ? json::write(*r.wrap_info) : "null";
  out += ",\"warnings\":";
  // An empty list and an absent one differ on the wire: [] for a vector without entries, null for
  // no vector.
  if (r.warnings) {
    out.push_back('[');
    for (std::size_t k = 0; k < r.warnings->size(); ++k) {
      // No comma before the first entry: warnings a and b give ["a","b"].
      if (k > 0) out.push_back(',');
      out += json::quote((*r.warnings)[k]);
    }
    out.push_back(']');
  } else {
    out += "null";
  }
  out += ",\"auth\":";
  out += r.auth ? json::write(*r.auth) : "null";
  out.push_back('}');
  return out;
}

http::Response write_api_response(ApiResponse response) {
  http::Response r;
  r.status = 200;
  r.set_header("content-type", "application/json");
  r.body = serialize_api_response(response);
  return r;
}

}  // namespace qm::api
