/*
 * Turns an AppError into what leaves the process: a status and JSON body for the client, or a log
 * line for the operator. error_into_response logs an Internal error and answers with fixed text,
 * while the other kinds pass through status_of and error_display into json_error.
 */
#include "error/app_error.hpp"

#include "platform/core/log.hpp"
#include "platform/json/json.hpp"

namespace qm {
namespace {

int status_of(AppError::Kind kind) {
  switch (kind) {
    case AppError::Kind::BadRequest: return 400;
    case AppError::Kind::PermissionDenied: return 403;
    case AppError::Kind::NotFound: return 404;
    case AppError::Kind::Sealed: return 503;
    case AppError::Kind::NotInitialized: return 503;
    case AppError::Kind::Internal: return 500;
  }
  // Reached only when kind holds a value outside the enumeration.
  return 500;
}

http::Response json_error(int status, std::string_view text) {
  http::Response response;
  response.status = status;
  response.set_header("content-type", "application/json");
  // The text gets no quotes here because json::quote supplies them: NotFound gives {"errors":["not
  // found"]}.
  response.body = "{\"errors\":[" + json::quote(text) + "]}";
  return response;
}

}  // namespace

std::string error_display(const AppError& error) {
  switch (error.kind) {
    case AppError::Kind::BadRequest: return error.text;
    case AppError::Kind::PermissionDenied: return "permission denied";
    case AppError::Kind::NotFound: return "not found";
    case AppError::Kind::Sealed: return "Quillmere is sealed";
    case AppError::Kind::NotInitialized: return "Quillmere is not initialized";
    case AppError::Kind::Internal: return "internal error: " + error.text;
  }
  return "internal error";
}

http::Response error_into_response(AppError error) {
  if (error.kind == AppError::Kind::Internal) {
    // The detail can carry a database message (see db_error_to_internal), so it goes to the log
    // and not into the response.
    log::error("quillmere::error", "internal error", {log::display("error", error.text)});
    return internal_error_response();
  }
  return json_error(status_of(error.kind), error_display(error));
}

http::Response internal_error_response() {
  return json_error(500, "internal error");
}

AppError db_error_to_internal(const db::DbError& error) { return AppError::internal(error.message); }

}  // namespace qm
