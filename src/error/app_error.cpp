#include "error/app_error.hpp"

#include <fmt/format.h>

#include "platform/core/log.hpp"

namespace qm {
namespace {

// JSON string body: quotation mark, backslash and control characters escaped, the rest as UTF-8.
std::string json_string(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20) {
          out += fmt::format("\\u{:04x}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

int status_of(AppError::Kind kind) {
  switch (kind) {
    case AppError::Kind::BadRequest: return 400;
    case AppError::Kind::PermissionDenied: return 403;
    case AppError::Kind::NotFound: return 404;
    case AppError::Kind::Sealed: return 503;
    case AppError::Kind::NotInitialized: return 503;
    case AppError::Kind::Internal: return 500;
  }
  return 500;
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
  std::string text;
  if (error.kind == AppError::Kind::Internal) {
    log::error("quillmere::error", "internal error", {log::display("error", error.text)});
    text = "internal error";
  } else {
    text = error_display(error);
  }
  http::Response response;
  response.status = status_of(error.kind);
  response.set_header("content-type", "application/json");
  response.body = "{\"errors\":[" + json_string(text) + "]}";
  return response;
}

AppError db_error_to_internal(const db::DbError& error) { return AppError::internal(error.message); }

}  // namespace qm
