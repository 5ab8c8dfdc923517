/*
 * Gathers Shamir shares across requests until the stored threshold is met, then rebuilds the
 * master key and proves it against a stored ciphertext; sealing drops that key again. Shares wait
 * in the pending list of AppState, are combined from a private copy, and reach state.master_key as
 * a key only after the check text decrypts. Both directions change memory first and the
 * system_init row last, so a failed row update does not undo the change in memory.
 */
#include "seal/unseal.hpp"

#include <utility>
#include <vector>

#include "audit/audit_log.hpp"
#include "crypto/aes_gcm.hpp"
#include "crypto/shamir.hpp"
#include "platform/codec/base64.hpp"
#include "platform/core/log.hpp"
#include "platform/core/secure.hpp"
#include "platform/sqlite/pool.hpp"
#include "seal/system_init.hpp"
#include "seal/text.hpp"
#include "state/app_state.hpp"

namespace qm::seal {
namespace {

void wipe_all(std::vector<SecureBytes>& list) {
  for (auto& s : list) s.wipe();
  list.clear();
}

// The lambda holds only a view of sql, so the text must outlive the awaited write; both callers
// pass constants.
boost::asio::awaitable<std::expected<void, db::DbError>> run_update(db::Pool& pool, std::string_view sql) {
  co_return co_await pool.write([sql](db::Connection& c) -> std::expected<void, db::DbError> {
    auto st = c.prepare(sql);
    if (!st) return std::unexpected(std::move(st.error()));
    auto n = st->exec();
    if (!n) return std::unexpected(std::move(n.error()));
    return {};
  });
}

// The length is compared first, which keeps the loop's index inside plain.
bool matches_verification_text(const SecureBytes& plain) {
  const auto& expected = crypto::UNSEAL_VERIFICATION_PLAINTEXT;
  if (plain.size() != expected.size()) return false;
  for (std::size_t i = 0; i < expected.size(); ++i)
    if (plain.data()[i] != static_cast<std::uint8_t>(expected[i])) return false;
  return true;
}

}  // namespace

// Takes the list's write lock itself, so a caller must not already hold it.
boost::asio::awaitable<void> clear_pending_shares(AppState& state) {
  auto shares = co_await state.pending_shares.write();
  wipe_all(*shares);
}

boost::asio::awaitable<AppResult<void>> submit_unseal_share(AppState& state, std::string_view share_text) {
  auto row = co_await read_system_init(*state.db);
  if (!row) co_return std::unexpected(std::move(row.error()));
  if (!row->initialized) co_return std::unexpected(AppError::not_initialized());
  // Tested before decoding, so on an unsealed instance even malformed text succeeds and adds
  // nothing.
  if (!co_await is_sealed(state)) co_return AppResult<void>{};

  auto decoded = codec::base64_decode(trim_white_space(share_text));
  if (!decoded) co_return std::unexpected(AppError::bad_request(std::string(kBadShareText)));
  SecureBytes share(std::move(*decoded));
  const std::int64_t k = row->key_threshold.value_or(0);

  std::vector<SecureBytes> copy;
  {
    // Append and copy share one lock, so every submission counts its own share: with a threshold
    // of 3 and one share pending, two overlapping submissions get copies of 2 and 3, and only the
    // second goes on to combine.
    auto shares = co_await state.pending_shares.write();
    shares->push_back(std::move(share));
    copy = *shares;
  }
  if (k > 0 && static_cast<std::int64_t>(copy.size()) < k) co_return AppResult<void>{};

  // A threshold of 0 or below cannot come from initialisation; the combination then needs one share.
  auto combined = crypto::shamir_combine(k > 0 ? static_cast<std::size_t>(k) : 0, copy);
  wipe_all(copy);
  if (!combined || combined->size() != Key::size()) {
    co_await clear_pending_shares(state);
    co_return std::unexpected(AppError::bad_request(std::string(kInvalidSharesText)));
  }
  Key candidate;
  // The result can be ignored because the length was checked above.
  Key::from(combined->span(), candidate);
  combined->wipe();

  if (!row->master_key_enc || row->master_key_enc->empty())
    co_return std::unexpected(AppError::internal("missing verification ciphertext"));
  if (!row->master_key_nonce || row->master_key_nonce->empty())
    co_return std::unexpected(AppError::internal("missing verification nonce"));
  auto nonce = crypto::nonce_from_bytes(*row->master_key_nonce);
  if (!nonce) co_return std::unexpected(AppError::internal("corrupt verification nonce"));

  auto plain = crypto::aes_gcm_decrypt(candidate, *nonce, *row->master_key_enc);
  // GCM already rejects a wrong key by its tag; the text comparison also rejects a ciphertext that
  // opens to something else.
  if (!plain || !matches_verification_text(*plain)) {
    co_await clear_pending_shares(state);
    co_return std::unexpected(AppError::bad_request(std::string(kWrongKeyText)));
  }

  {
    auto key = co_await state.master_key.write();
    // An overlapping submission may have stored a key already, so its bytes are zeroed before
    // being replaced.
    if (*key) secure_zero((*key)->data(), Key::size());
    *key = candidate;
  }
  secure_zero(candidate.data(), Key::size());
  co_await clear_pending_shares(state);

  auto marked = co_await run_update(*state.db, kMarkUnsealedSql);
  if (!marked) co_return std::unexpected(db_error_to_internal(marked.error()));
  log::info(kSysLogTarget, "Quillmere unsealed");
  co_return AppResult<void>{};
}

boost::asio::awaitable<AppResult<void>> seal_instance(AppState& state, const AuthenticatedUser& user,
                                                      const net::SocketAddress& peer,
                                                      std::span<const http::Header> headers) {
  // The row's HMAC needs the key, so the row is written while it is still held.
  co_await record_gui_audit(state, peer, headers, "SEAL", user.user_id, std::nullopt, std::nullopt, 200);
  {
    auto key = co_await state.master_key.write();
    // Resetting an optional does not clear its bytes, hence the zeroing first; without a key this
    // is skipped and the remaining steps still run.
    if (*key) secure_zero((*key)->data(), Key::size());
    key->reset();
  }
  co_await clear_pending_shares(state);
  auto marked = co_await run_update(*state.db, kMarkSealedSql);
  if (!marked) co_return std::unexpected(db_error_to_internal(marked.error()));
  log::warn(kSysLogTarget, "Quillmere sealed");
  co_return AppResult<void>{};
}

}  // namespace qm::seal
