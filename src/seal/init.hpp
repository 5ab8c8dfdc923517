#pragma once
// Initialisation: a fresh instance (no `system_init` row) becomes an initialised, sealed one. A
// random master key is drawn, only an AES-GCM encryption of the fixed verification text is stored,
// and the key is split into `n` Shamir shares of which any `k` rebuild it. The key itself is neither
// stored, logged nor kept in memory; the shares exist only in the returned value.
//
// Threading: callable from any request task. No AppState lock is taken. Two concurrent calls can
// both find no row; the primary key of `system_init` refuses the second insert (Internal).
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "error/app_error.hpp"

namespace qm {
struct AppState;
}

namespace qm::seal {

inline constexpr std::string_view kInsertSystemInitSql =
    "INSERT INTO system_init (id, initialized, sealed, master_key_enc, master_key_nonce, key_shares, "
    "key_threshold) VALUES (1, 1, 1, ?, ?, ?, ?)";

inline constexpr std::string_view kAlreadyInitializedText = "Quillmere is already initialized";
inline constexpr std::string_view kThresholdRangeText =
    "secret_threshold must be between 1 and secret_shares";

// Initialises the instance with `n` shares and threshold `k`; returns the `n` share texts (standard
// padded Base64 of x followed by 32 y bytes) in x order, and logs INFO "Quillmere initialized"
// (fields shares, threshold). Check order: the row's read (Internal), already initialised
// (BadRequest kAlreadyInitializedText), k == 0 or k > n (BadRequest kThresholdRangeText). Random,
// encryption and insert failures are Internal; nothing is written before the insert.
// The caller should overwrite the returned texts with zeros once it has answered them.
boost::asio::awaitable<AppResult<std::vector<std::string>>> initialize_instance(AppState& state,
                                                                                std::uint8_t n,
                                                                                std::uint8_t k);

// Overwrites each text's bytes with zeros and empties the list.
void wipe_texts(std::vector<std::string>& texts);

}  // namespace qm::seal
