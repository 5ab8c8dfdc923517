#pragma once
// The error of the SQL access layer: its display text and, where it wraps a lower error, the causes.
#include "platform/core/failure.hpp"

namespace qm::db {

using DbError = qm::Failure;  // message is the display text

}  // namespace qm::db
