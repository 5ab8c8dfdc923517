#pragma once
// How the vault code carries its own refusals out of a pool transaction.
#include <expected>
#include <type_traits>
#include <utility>
#include <variant>

#include "error/app_error.hpp"
#include "platform/sqlite/db_error.hpp"

namespace qm::vault {

// A failure inside a function passed to db::Pool: a database error of the pool (begin, commit) or of
// a statement, or an AppError of the vault code itself. Returning either makes the pool roll back.
using TxFailure = std::variant<db::DbError, AppError>;

// The AppError a failure is answered with: a database error becomes Internal with its text.
inline AppError to_app_error(TxFailure failure) {
  if (auto* db_error = std::get_if<db::DbError>(&failure)) return db_error_to_internal(*db_error);
  return std::get<AppError>(std::move(failure));
}

// An AppResult as the result of a transaction step.
template <class T>
std::expected<T, TxFailure> as_tx_result(AppResult<T> result) {
  if (!result) return std::unexpected(TxFailure(std::move(result.error())));
  if constexpr (std::is_void_v<T>)
    return {};
  else
    return std::move(*result);
}

}  // namespace qm::vault
