#pragma once
// The one shape of "open a vault key inside the transaction that uses it", shared by the stores
// that read or write under a vault key (secrets, tokens) and by the vault module that builds them.
#include <functional>

#include "error/app_error.hpp"
#include "platform/core/secure.hpp"

namespace qm::db {
class Connection;
}  // namespace qm::db

namespace qm::storage {

// Opens the current key of a vault on `conn`, which is inside the store's open transaction, from
// the caller's own credential (the member wrap and the session's private key, the token wrap and
// its token key, or the master escrow). Its errors pass through the store unchanged. It runs on the
// blocking pool inside the transaction: it must only read, and only do cheap work (one X25519
// agreement and AES-GCM steps; never a password derivation).
using VaultKeySource = std::function<AppResult<Key>(db::Connection&)>;

}  // namespace qm::storage
