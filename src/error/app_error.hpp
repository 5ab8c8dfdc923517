#pragma once
// The error of every request handler and of the domain operations they call.
#include <expected>
#include <optional>
#include <string>

#include "platform/http/message.hpp"
#include "platform/sqlite/db_error.hpp"

namespace qm {

struct AppError {
  enum class Kind { BadRequest, PermissionDenied, NotFound, Sealed, NotInitialized, Internal };

  Kind kind = Kind::Internal;
  std::string text;  // BadRequest: the client's message; Internal: the operator's detail; else empty

  static AppError bad_request(std::string message) { return {Kind::BadRequest, std::move(message)}; }
  static AppError permission_denied() { return {Kind::PermissionDenied, {}}; }
  static AppError not_found() { return {Kind::NotFound, {}}; }
  static AppError sealed() { return {Kind::Sealed, {}}; }
  static AppError not_initialized() { return {Kind::NotInitialized, {}}; }
  static AppError internal(std::string detail) { return {Kind::Internal, std::move(detail)}; }
};

template <class T>
using AppResult = std::expected<T, AppError>;

// "permission denied", "Quillmere is sealed", ..., "internal error: <detail>" for Internal.
std::string error_display(const AppError& error);

// The JSON answer {"errors":["<text>"]} with the case's status and Content-Type "application/json".
// An Internal error logs its detail at ERROR (target quillmere::error) and answers "internal error".
http::Response error_into_response(AppError error);

// The answer of an Internal error, {"errors":["internal error"]} with status 500, without the log
// line: what the HTTP engine sends in place of a response it cannot encode.
http::Response internal_error_response();

// The one conversion of database errors: Internal with the error's display text as detail.
AppError db_error_to_internal(const db::DbError& error);

// Inside a function passed to db::Pool: records `error` in `slot` and returns a database error
// standing in for it, so that the pool rolls the transaction back; the caller then answers with the
// error it recorded.
inline db::DbError abandon(std::optional<AppError>& slot, AppError error) {
  db::DbError marker(error.text);
  slot = std::move(error);
  return marker;
}

}  // namespace qm
