/*
 * Turns an empty instance into an initialised one and hands back the key shares. The steps run
 * from checks to key, ciphertext, shares and finally the insert, so a failure on the way leaves
 * the database untouched. Share texts reach the caller only once the row is stored.
 */
#include "seal/init.hpp"

#include <span>
#include <utility>

#include "crypto/aes_gcm.hpp"
#include "crypto/shamir.hpp"
#include "platform/codec/random.hpp"
#include "platform/core/log.hpp"
#include "platform/core/secure.hpp"
#include "platform/sqlite/pool.hpp"
#include "seal/system_init.hpp"
#include "state/app_state.hpp"

namespace qm::seal {

void wipe_texts(std::vector<std::string>& texts) {
  // Clearing alone would release the strings with their characters still in memory, so the bytes
  // are overwritten first.
  for (auto& t : texts) secure_zero(t.data(), t.size());
  texts.clear();
}

boost::asio::awaitable<AppResult<std::vector<std::string>>> initialize_instance(AppState& state,
                                                                                std::uint8_t n,
                                                                                std::uint8_t k) {
  auto row = co_await read_system_init(*state.db);
  if (!row) co_return std::unexpected(std::move(row.error()));
  if (row->initialized)
    co_return std::unexpected(AppError::bad_request(std::string(kAlreadyInitializedText)));
  // With n = 5, k may be 1 to 5; n = 0 is refused for every k, since k is then either zero or
  // above n.
  if (k == 0 || k > n) co_return std::unexpected(AppError::bad_request(std::string(kThresholdRangeText)));

  Key master_key;
  if (!codec::try_random_bytes(master_key.span()))
    co_return std::unexpected(AppError::internal("the secure random source failed"));

  // GCM authenticates what it decrypts, so this ciphertext opens only under the same key and can
  // show whether a rebuilt key is right.
  const auto& plain = crypto::UNSEAL_VERIFICATION_PLAINTEXT;
  auto sealed_text = crypto::crypto_error_to_internal(crypto::aes_gcm_encrypt(
      master_key, std::span(reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size())));
  if (!sealed_text) co_return std::unexpected(std::move(sealed_text.error()));

  auto shares = crypto::shamir_split(master_key.span(), k, n);
  if (!shares) co_return std::unexpected(AppError::internal(std::string(crypto::display(shares.error()))));
  std::vector<std::string> texts = crypto::encode_shares_base64(*shares);
  shares->clear();  // each SecureBytes zeroes itself

  const db::Bytes& ciphertext = sealed_text->ciphertext;
  const db::Bytes nonce(sealed_text->nonce.begin(), sealed_text->nonce.end());
  auto inserted = co_await state.db->write([&](db::Connection& c) -> std::expected<void, db::DbError> {
    auto st = c.prepare(kInsertSystemInitSql);
    if (!st) return std::unexpected(std::move(st.error()));
    // Bind positions follow the '?' order in kInsertSystemInitSql; the row id is the literal 1
    // there.
    st->bind(1, ciphertext)
        .bind(2, nonce)
        .bind(3, static_cast<std::int64_t>(n))
        .bind(4, static_cast<std::int64_t>(k));
    auto done = st->exec();
    if (!done) return std::unexpected(std::move(done.error()));
    return {};
  });
  if (!inserted) {
    // These shares belong to a key whose row was never stored, so they are of no use and are
    // wiped.
    wipe_texts(texts);
    co_return std::unexpected(db_error_to_internal(inserted.error()));
  }
  log::info(kSysLogTarget, "Quillmere initialized",
            {log::display("shares", std::to_string(n)), log::display("threshold", std::to_string(k))});
  co_return texts;
}

}  // namespace qm::seal
