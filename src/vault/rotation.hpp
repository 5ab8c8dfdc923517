#pragma once
// Vault-key rotation: a fresh vault key replaces the old one everywhere it is used or held.
#include <boost/asio/awaitable.hpp>
#include <expected>
#include <span>
#include <string_view>

#include "error/app_error.hpp"
#include "platform/core/secure.hpp"

namespace qm::db {
class Pool;
}  // namespace qm::db

namespace qm::vault {

// Replaces the key of `vault_id` by 32 fresh random bytes, in one write transaction on one
// connection. In this order: the old key is opened from the master escrow inside the transaction (so
// concurrent rotations follow one another: each starts from the key the previous one committed;
// NotFound for no vault row, Internal for a missing or corrupt escrow), a new key is drawn, every
// secret version that is not destroyed is re-encrypted (soft-deleted ones included) in batches of
// secrets::kRotationBatch, the escrow is rewritten, every member's wrap is renewed (key_version + 1,
// disabled members included) and every unrevoked token's vault-key wrap is renewed under its
// unchanged token key (expired tokens included). Errors, returned unchanged after everything is
// rolled back: those of the escrow, Internal "corrupt nonce", "rotation decrypt failed", "corrupt
// member public key", "corrupt token key", "AES-GCM encryption failed", or the database error's
// text. All keys and plaintexts are zeroed on every path. Logs "vault key rotated" (the vault id as a
// quoted text field) at INFO on success only; writes no audit row. Holds no AppState lock.
boost::asio::awaitable<AppResult<void>> rotate_vault_key(db::Pool& pool, std::string_view vault_id,
                                                         const Key& master_key);

// The rotation's decrypt step: a nonce that is not 12 bytes gives Internal "corrupt nonce", a
// ciphertext that does not decrypt Internal "rotation decrypt failed"; otherwise the plaintext of
// whatever length (zeroed when released).
AppResult<SecureBytes> rotation_decrypt(const Key& key, std::span<const std::uint8_t> nonce,
                                        std::span<const std::uint8_t> ciphertext);

}  // namespace qm::vault
