#pragma once
// Unsealing (rebuilding the master key from submitted Shamir shares) and sealing (dropping it).
//
// Pending shares are key material: whenever the list is emptied (reset, a failed combination, a
// failed verification, a successful unseal, sealing) every entry is overwritten with zeros first.
//
// Threading: callable from any request task. Each AppState lock is held for one change only (append
// and copy, empty, store or drop the key), never across a database call or the combination, and the
// two locks are never held together. Two submissions that overlap may both combine and both store
// the same key; a share appended while another submission combines may be discarded with the list.
#include <boost/asio/awaitable.hpp>
#include <span>
#include <string_view>

#include "error/app_error.hpp"
#include "platform/http/message.hpp"
#include "platform/net/ip_address.hpp"
#include "users/authenticated_user.hpp"

namespace qm {
struct AppState;
}

namespace qm::seal {

inline constexpr std::string_view kMarkUnsealedSql = "UPDATE system_init SET sealed = 0 WHERE id = 1";
inline constexpr std::string_view kMarkSealedSql = "UPDATE system_init SET sealed = 1 WHERE id = 1";

inline constexpr std::string_view kBadShareText = "share is not valid base64";
inline constexpr std::string_view kInvalidSharesText = "unseal failed: invalid shares";
inline constexpr std::string_view kWrongKeyText = "unseal failed: shares did not reconstruct the master key";
inline constexpr std::string_view kMissingKeyText = "missing 'key' share";

// Adds one share and unseals once the threshold is reached. In order: the row's read (Internal);
// not initialised: NotInitialized; already unsealed: done, nothing changes; the trimmed text not
// strict canonical standard Base64: BadRequest kBadShareText (list unchanged); append and copy;
// fewer than the threshold: done; combination fails or is not 32 bytes: list emptied, BadRequest
// kInvalidSharesText; verification ciphertext or nonce missing, nonce not 12 bytes: Internal (list
// kept); the candidate does not decrypt the verification text: list emptied, BadRequest
// kWrongKeyText; else the key is stored, the list emptied, the row marked unsealed (a failure there
// is Internal, yet the instance stays unsealed) and INFO "Quillmere unsealed" logged.
boost::asio::awaitable<AppResult<void>> submit_unseal_share(AppState& state, std::string_view share_text);

// Empties the pending-share list (entries zeroed first).
boost::asio::awaitable<void> clear_pending_shares(AppState& state);

// Seals: the "SEAL" audit row for `user` (written only while a key is held, before it is dropped;
// its failure never stops the seal), the key zeroed and dropped, the list emptied, the row marked
// sealed (a failure is Internal, the key is gone all the same), WARN "Quillmere sealed".
boost::asio::awaitable<AppResult<void>> seal_instance(AppState& state, const AuthenticatedUser& user,
                                                      const net::SocketAddress& peer,
                                                      std::span<const http::Header> headers);

}  // namespace qm::seal
