/*
 * Keeps API tokens as rows of api_tokens, from minting through lookup, listing and renewal to
 * revocation and vault-key rotation. Keys form a chain: the master key opens a token's own key,
 * and that key opens the vault key, so a rotation replaces one wrap per token and leaves the token
 * text valid. Minting and rotation handle the vault key inside a write transaction, which keeps
 * them in order with each other. Database callbacks report DbError, and the code around them turns
 * it into an AppError.
 */
#include "tokens/tokens.hpp"

#include <algorithm>
#include <cctype>
#include <limits>
#include <variant>
#include <utility>

#include "crypto/aes_gcm.hpp"
#include "crypto/hash.hpp"
#include "platform/codec/random.hpp"
#include "platform/codec/uuid.hpp"
#include "platform/core/log.hpp"
#include "platform/json/json.hpp"
#include "platform/sqlite/pool.hpp"
#include "users/names.hpp"

namespace qm::tokens {

namespace {

using Bytes = std::vector<std::uint8_t>;

// A compact JSON array of strings, entries in order and unchanged.
std::string json_string_list(const std::vector<std::string>& items) {
  // Escaping is left to the JSON writer, because find_token_by_hash reads the stored text back
  // with json::parse_string_array.
  json::Array array;
  array.reserve(items.size());
  for (const auto& item : items) array.emplace_back(item);
  return json::write(json::Value(std::move(array)));
}

// Whether the vault's master escrow, when it opens under the master key, holds a key other than
// `vault_key`, the key the minting's source opened in the same transaction (so a guard: only a
// stale wrap could make them differ). An escrow that is NULL or does not open proves nothing and is
// not a refusal here.
std::expected<bool, db::DbError> escrow_differs(db::Connection& conn, std::string_view vault_id,
                                                const Key& master_key, const Key& vault_key) {
  auto st = conn.prepare("SELECT vault_key_enc_master, vault_key_nonce_master FROM vaults WHERE id = ?");
  if (!st) return std::unexpected(st.error());
  st->bind(1, vault_id);
  auto row =
      st->first([](const db::Statement& r)
                    -> std::expected<std::pair<std::optional<Bytes>, std::optional<Bytes>>, db::DbError> {
        auto enc = r.opt_blob("vault_key_enc_master");
        if (!enc) return std::unexpected(enc.error());
        auto nonce = r.opt_blob("vault_key_nonce_master");
        if (!nonce) return std::unexpected(nonce.error());
        return std::pair{std::move(*enc), std::move(*nonce)};
      });
  if (!row) return std::unexpected(row.error());
  // A missing vault row, or an escrow with only one of its two columns filled, counts as no
  // evidence and lets the minting go on.
  if (!*row || !(*row)->first || !(*row)->second) return false;
  auto nonce = crypto::nonce_from_bytes(*(*row)->second);
  if (!nonce) return false;
  auto plain = crypto::aes_gcm_decrypt(master_key, *nonce, *(*row)->first);
  // AES-GCM authenticates what it opens, so a wrong master key or altered ciphertext fails here
  // instead of giving a wrong key to the comparison below.
  if (!plain) return false;
  Key escrowed;
  if (!Key::from(plain->span(), escrowed)) return false;
  return !(escrowed == vault_key);
}

// What renew_token decides on, read by one query so that its checks all see the same state of the
// row.
struct RenewRow {
  std::string id;
  bool renewable = false;
  bool revoked = false;
  // Absent for a token minted without a lifetime; renew_token then counts it as 0.
  std::optional<std::int64_t> renew_period;
  // Absent means the token never expires, and the expiry check is skipped.
  std::optional<UtcTime> expires_at;
};

// Reads an optional expires_at column as a date-time; a value that is not one is a decoding error.
std::expected<std::optional<UtcTime>, db::DbError> read_expiry(const db::Statement& r) {
  auto text = r.opt_text("expires_at");
  if (!text) return std::unexpected(text.error());
  // NULL is a valid answer, no expiry, and is kept apart from the error below: a damaged date
  // taken for NULL would turn an expiring token into one that never expires.
  if (!*text) return std::optional<UtcTime>{};
  auto parsed = UtcTime::parse(**text);
  if (!parsed)
    return std::unexpected(
        db::DbError("error occurred while decoding column \"expires_at\": not a date-time"));
  return std::optional<UtcTime>(*parsed);
}

}  // namespace

// plus_seconds gives no value when the result leaves the supported years, so no arithmetic is done
// here. create_api_token and renew_token both come through this function, which gives them the
// same upper limit.
AppResult<UtcTime> token_expiry_after(UtcTime now, std::int64_t seconds) {
  auto when = now.plus_seconds(seconds);
  if (!when) return std::unexpected(AppError::bad_request(std::string(kLifetimeOutOfRange)));
  return *when;
}

std::int64_t seconds_until(UtcTime now, UtcTime expires_at) {
  // Settles a past expiry and the exact moment of expiry first, so the subtraction below works on
  // a positive distance.
  if (expires_at <= now) return 0;
  // Both lie within years 1..9999, so the difference of the second counts cannot overflow.
  std::int64_t secs = expires_at.unix_seconds() - now.unix_seconds();
  // Takes one second back when the expiry has the smaller fraction: from 5.7 to 10.2 the second
  // counts differ by 5, but only 4 whole seconds remain. From 5.9 to 6.1 the result is 1 - 1 = 0.
  if (expires_at.nanoseconds() < now.nanoseconds()) secs -= 1;
  return std::max<std::int64_t>(secs, 0);
}

boost::asio::awaitable<AppResult<std::string>> create_api_token(db::Pool& pool, const Key& master_key,
                                                                NewApiToken token,
                                                                const VaultKeySource& open_vault_key) {
  std::optional<std::string> expires_at;
  // The lifetime is settled before any key is made, so a refused one costs neither random bytes
  // nor a transaction.
  if (token.ttl_seconds) {
    if (*token.ttl_seconds < 1)
      co_return std::unexpected(AppError::bad_request(std::string(kLifetimeTooShort)));
    auto expiry = token_expiry_after(UtcTime::now(), *token.ttl_seconds);
    if (!expiry) co_return std::unexpected(std::move(expiry.error()));
    expires_at = expiry->stored_form();
  }

  Key token_key;
  codec::random_bytes(token_key.span());
  std::string text = std::string(API_TOKEN_PREFIX) + codec::random_token();
  // The hash covers the whole text, prefix included, because find_token_by_hash hashes the text it
  // is given without taking the prefix off.
  const std::string hash = crypto::sha256_hex(text);

  // This wrap needs nothing from the database, so it can be made before the write transaction
  // opens. It is what lets rewrap_vault_tokens reach the token key later without knowing the token
  // text.
  auto key_wrap = crypto::aes_gcm_encrypt(master_key, token_key.span());
  if (!key_wrap)
    co_return std::unexpected(AppError::internal(std::string(crypto::display(key_wrap.error()))));

  // The wildcard is written out, so the stored row states full access explicitly. An empty
  // allowed_ips gets no such substitute and is stored as an empty list.
  const std::vector<std::string> paths =
      token.allowed_paths.empty() ? std::vector<std::string>{"*"} : token.allowed_paths;
  const std::string paths_json = json_string_list(paths);
  const std::string ips_json = json_string_list(token.allowed_ips);
  const std::string name = users::trim_white_space(token.display_name);
  std::optional<std::string> display_name;
  if (!name.empty()) display_name = name;
  const std::string id = codec::uuid_v4();
  // renewable, expires_at and renew_period all follow from ttl_seconds: a ttl of 3600 stores an
  // expiry one hour ahead, renewable 1 and renew_period 3600.
  const bool renewable = token.ttl_seconds.has_value();

  // The vault key is opened, checked and sealed under the token key inside the insert's write
  // transaction, so the stored wrap always holds the vault's key of the moment it commits.
  std::optional<AppError> failed;
  auto stored = co_await pool.write([&](db::Connection& c) -> std::expected<void, db::DbError> {
    auto vault_key = open_vault_key(c);
    // The callback can return only a DbError, so the AppError goes to abandon together with
    // failed, which carries the real reason out to the code after the co_await.
    if (!vault_key) return std::unexpected(abandon(failed, std::move(vault_key.error())));
    auto differs = escrow_differs(c, token.vault_id, master_key, *vault_key);
    if (!differs) return std::unexpected(differs.error());
    if (*differs)
      return std::unexpected(abandon(failed, AppError::bad_request(std::string(kVaultKeyChanged))));
    auto vault_wrap = crypto::aes_gcm_encrypt(token_key, vault_key->span());
    if (!vault_wrap)
      return std::unexpected(
          abandon(failed, AppError::internal(std::string(crypto::display(vault_wrap.error())))));
    auto st = c.prepare(
        "INSERT INTO api_tokens (id, vault_id, token_hash, display_name, vault_key_enc, vault_key_nonce, "
        "token_key_enc, token_key_nonce, allowed_paths, allowed_ips, expires_at, renewable, renew_period, "
        "writable, created_by) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    if (!st) return std::unexpected(st.error());
    // The numbers follow the column list of the INSERT, so a new column has to be added to the
    // list, the placeholders and here alike. Slots 5 and 6 hold the vault-key wrap, 7 and 8 the
    // token-key wrap; a nonce paired with the other ciphertext would make both wraps impossible to
    // open.
    st->bind(1, id)
        .bind(2, token.vault_id)
        .bind(3, hash)
        .bind(4, display_name)
        .bind(5, vault_wrap->ciphertext)
        .bind(6, std::span<const std::uint8_t>(vault_wrap->nonce))
        .bind(7, key_wrap->ciphertext)
        .bind(8, std::span<const std::uint8_t>(key_wrap->nonce))
        .bind(9, paths_json)
        .bind(10, ips_json)
        .bind(11, expires_at)
        .bind(12, renewable)
        .bind(13, token.ttl_seconds)
        .bind(14, token.writable)
        .bind(15, token.created_by);
    auto n = st->exec();
    if (!n) return std::unexpected(n.error());
    return {};
  });
  // Tested before stored, because an abandoned write also ends in a DbError, and converting that
  // one would turn a bad request into an internal error.
  if (failed) co_return std::unexpected(std::move(*failed));
  if (!stored) co_return std::unexpected(db_error_to_internal(stored.error()));

  log::info(kLogTarget, "API token created", {log::text("vault_id", token.vault_id)});
  co_return text;
}

VaultKeySource token_vault_key_source(std::string token_id, const Key& token_key) {
  // The lambda works on the connection it is given and not on a pool, because create_api_token
  // calls it inside its write transaction and the wrap must be read there.
  return [token_id = std::move(token_id), token_key](db::Connection& c) -> AppResult<Key> {
    struct Wrap {
      Bytes enc;
      Bytes nonce;
      bool revoked = false;
    };
    auto st = c.prepare("SELECT vault_key_enc, vault_key_nonce, revoked FROM api_tokens WHERE id = ?");
    if (!st) return std::unexpected(db_error_to_internal(st.error()));
    st->bind(1, token_id);
    auto row = st->first([](const db::Statement& r) -> std::expected<Wrap, db::DbError> {
      Wrap w;
      auto enc = r.blob("vault_key_enc");
      if (!enc) return std::unexpected(enc.error());
      w.enc = std::move(*enc);
      auto nonce = r.blob("vault_key_nonce");
      if (!nonce) return std::unexpected(nonce.error());
      w.nonce = std::move(*nonce);
      auto revoked = r.boolean("revoked");
      if (!revoked) return std::unexpected(revoked.error());
      w.revoked = *revoked;
      return w;
    });
    if (!row) return std::unexpected(db_error_to_internal(row.error()));
    // An unknown id and a revoked token get the same answer. Without the revoked test, the wrap
    // opened below could still hold a vault key that a rotation has since replaced.
    if (!*row || (*row)->revoked) return std::unexpected(AppError::permission_denied());
    // The nonce goes before the sealed bytes; both are byte ranges, so swapped arguments would
    // still compile.
    return unwrap_token_key(token_key, (*row)->nonce, (*row)->enc);
  };
}

AppResult<Key> unwrap_token_key(const Key& key, std::span<const std::uint8_t> nonce,
                                std::span<const std::uint8_t> sealed) {
  auto n = crypto::nonce_from_bytes(nonce);
  if (!n) return std::unexpected(AppError::internal("corrupt token nonce"));
  auto plain = crypto::aes_gcm_decrypt(key, *n, sealed);
  // GCM cannot tell a wrong key from altered bytes, so both are answered as a denial, while a
  // nonce or plaintext of the wrong length is an internal error.
  if (!plain) return std::unexpected(AppError::permission_denied());
  Key out;
  if (!Key::from(plain->span(), out)) return std::unexpected(AppError::internal("corrupt token key"));
  return out;
}

boost::asio::awaitable<AppResult<TokenInfo>> find_token_by_hash(db::Pool& pool, std::string_view token_text) {
  // The lookup is by equality on the hash, so a single stray space in the text gives another hash
  // and finds no row.
  const std::string hash = crypto::sha256_hex(token_text);
  struct Row {
    TokenInfo info;
    bool revoked = false;
    std::string paths;
    std::string ips;
  };
  auto row = co_await pool.read([&](db::Connection& c) -> std::expected<std::optional<Row>, db::DbError> {
    auto st = c.prepare(
        "SELECT id, vault_id, display_name, allowed_paths, allowed_ips, expires_at, renewable, revoked, "
        "created_at FROM api_tokens WHERE token_hash = ?");
    if (!st) return std::unexpected(st.error());
    st->bind(1, hash);
    return st->first([](const db::Statement& r) -> std::expected<Row, db::DbError> {
      Row out;
      auto id = r.text("id");
      if (!id) return std::unexpected(id.error());
      out.info.id = std::move(*id);
      auto vault_id = r.text("vault_id");
      if (!vault_id) return std::unexpected(vault_id.error());
      out.info.vault_id = std::move(*vault_id);
      auto name = r.opt_text("display_name");
      if (!name) return std::unexpected(name.error());
      out.info.display_name = std::move(*name);
      auto paths = r.opt_text("allowed_paths");
      if (!paths) return std::unexpected(paths.error());
      // A NULL list is passed on as empty text, so the parser after the read judges it like any
      // other stored text.
      out.paths = paths->value_or("");
      auto ips = r.opt_text("allowed_ips");
      if (!ips) return std::unexpected(ips.error());
      out.ips = ips->value_or("");
      auto expiry = read_expiry(r);
      if (!expiry) return std::unexpected(expiry.error());
      out.info.expires_at = *expiry;
      auto renewable = r.boolean("renewable");
      if (!renewable) return std::unexpected(renewable.error());
      out.info.renewable = *renewable;
      auto revoked = r.boolean("revoked");
      if (!revoked) return std::unexpected(revoked.error());
      out.revoked = *revoked;
      auto created = r.opt_text("created_at");
      if (!created) return std::unexpected(created.error());
      out.info.created_at = created->value_or("");
      return out;
    });
  });
  if (!row) co_return std::unexpected(db_error_to_internal(row.error()));
  if (!*row) co_return std::unexpected(AppError::permission_denied());
  Row& r = **row;
  // Revocation and expiry are checked before the access lists are parsed, so a dead token with a
  // damaged list is a plain denial and not an internal error.
  if (r.revoked) co_return std::unexpected(AppError::permission_denied());
  // The bound is inclusive: at the exact instant of expires_at the token is already dead, in line
  // with seconds_until, which gives 0 there.
  if (r.info.expires_at && UtcTime::now() >= *r.info.expires_at)
    co_return std::unexpected(AppError::permission_denied());
  auto paths = json::parse_string_array(r.paths);
  auto ips = json::parse_string_array(r.ips);
  if (!paths || !ips) co_return std::unexpected(AppError::internal(std::string(kCorruptAccessList)));
  r.info.allowed_paths = std::move(*paths);
  r.info.allowed_ips = std::move(*ips);
  co_return std::move(r.info);
}

AppResult<std::string> token_from_header(std::span<const http::Header> headers) {
  // Must stay in lower case, since only the header's side of the comparison goes through tolower.
  static constexpr std::string_view kName = "x-vault-token";
  const http::Header* found = nullptr;
  for (const auto& h : headers) {
    if (h.name.size() == kName.size() &&
        std::equal(h.name.begin(), h.name.end(), kName.begin(), [](char a, char b) {
          // The cast is required: tolower is undefined for a negative char, and header bytes can
          // lie above 0x7F.
          return std::tolower(static_cast<unsigned char>(a)) == static_cast<unsigned char>(b);
        })) {
      // A later header of the same name is not looked at, even when the value of this one is
      // refused below.
      found = &h;
      break;
    }
  }
  if (!found) return std::unexpected(AppError::permission_denied());
  const std::string& value = found->value;
  for (unsigned char ch : value) {
    // Tab needs its own exception because it lies below 0x20. The test runs on the untrimmed
    // value, so a control byte at either end refuses the token and is not trimmed away.
    if (ch != '\t' && (ch < 0x20 || ch > 0x7E)) return std::unexpected(AppError::permission_denied());
  }
  std::size_t begin = value.find_first_not_of(" \t");
  if (begin == std::string::npos) return std::unexpected(AppError::permission_denied());
  // Cannot be npos, since begin has already found a character to keep. For a space, a tab,
  // "qm.abc" and a space, begin is 2 and end is 7, so 6 characters are returned.
  std::size_t end = value.find_last_not_of(" \t");
  return value.substr(begin, end - begin + 1);
}

namespace {

// The token page reads idx_tokens_vault_created (vault_id, created_at DESC), whose entries of one
// created_at follow in rowid order: that is the order of ORDER BY created_at DESC, rowid, the order
// the page has always had (ties came out of the sort in table order). A step reads at most its
// LIMIT of rows, each through one index search: the next step goes on from the last row read,
// (created_at, rowid), with the rest of its created_at (bound with created_at's own storage class)
// and, once those are read, with the older ones. The rows without created_at come last, in rowid
// order.
constexpr std::string_view kTokenPageFirstSql =
    "SELECT rowid AS rid, id, display_name, allowed_paths, allowed_ips, writable, expires_at, last_used_at, "
    "revoked, created_at FROM api_tokens WHERE vault_id = ?1 ORDER BY created_at DESC, rowid LIMIT ?2";
// rowid > ?3 is strict, so the last row read is not repeated. Ties do occur: CURRENT_TIMESTAMP
// counts whole seconds, and tokens made within one second share a created_at.
constexpr std::string_view kTokenPageTiedSql =
    "SELECT rowid AS rid, id, display_name, allowed_paths, allowed_ips, writable, expires_at, last_used_at, "
    "revoked, created_at FROM api_tokens WHERE vault_id = ?1 AND created_at = ?2 AND rowid > ?3 ORDER BY "
    "rowid LIMIT ?4";
// The comparison skips the tie that kTokenPageTiedSql has finished. It is never true for NULL,
// which is why undated rows need a statement of their own.
constexpr std::string_view kTokenPageOlderSql =
    "SELECT rowid AS rid, id, display_name, allowed_paths, allowed_ips, writable, expires_at, last_used_at, "
    "revoked, created_at FROM api_tokens WHERE vault_id = ?1 AND created_at < ?2 ORDER BY created_at DESC, "
    "rowid LIMIT ?3";
constexpr std::string_view kTokenPageUndatedSql =
    "SELECT rowid AS rid, id, display_name, allowed_paths, allowed_ips, writable, expires_at, last_used_at, "
    "revoked, created_at FROM api_tokens WHERE vault_id = ?1 AND created_at IS NULL AND rowid > ?2 ORDER "
    "BY rowid LIMIT ?3";

// Where the next step of the token page begins: after (created_at, rowid) of the last row read.
struct TokenCursor {
  enum class Next { Tied, Older, Undated };
  Next next = Next::Tied;  // the rest of created_at's rows, the older ones, or those without one
  // Bound only for Tied and Older; it holds null for Undated.
  db::Value created_at;
  std::int64_t rowid = 0;
};

}  // namespace

boost::asio::awaitable<AppResult<std::vector<storage::TokenSummaryRow>>> list_vault_tokens(
    db::Pool& pool, std::string_view vault_id, std::size_t step) {
  // A budget of 0 would skip the loop below and report more rows forever, so a step reads at least
  // one.
  const auto limit = static_cast<std::int64_t>(step == 0 ? 1 : step);
  std::vector<storage::TokenSummaryRow> out;
  // Kept outside the callback, like out, to carry the position from one step to the next. The
  // steps are separate transactions, so each row shows the state it had when its own step read it.
  std::optional<TokenCursor> cursor;
  // Each step is one read transaction of up to `limit` rows. When a statement ends before that (the
  // rest of one created_at, or the older rows), the step goes on with the next one.
  auto done = co_await pool.read_in_steps([&](db::Connection& c) -> std::expected<bool, db::DbError> {
    using Next = TokenCursor::Next;
    // One transaction gives the statements of a step the same snapshot, so no row is missed or
    // repeated when the step switches from one to the next.
    auto tx = db::Transaction::begin(c, db::Transaction::Mode::Deferred);
    if (!tx) return std::unexpected(std::move(tx.error()));
    std::int64_t budget = limit;
    // Stays true when the budget runs out, even if no row is left: with exactly 256 tokens and a
    // step of 256, the first step returns true, and the second finds nothing and returns false.
    bool more = true;
    // Take a limit of 3, three rows of date t2 with rowids 5, 8 and 9, one older row of t1 and one
    // undated. The first step reads the t2 rows. The second finds no t2 row past 9, reads the t1
    // row as older, then the undated one, and ends with a budget of 1 left.
    while (budget > 0) {
      // The first statement reads from the newest row, dated or not; later ones from the cursor.
      const std::optional<Next> next = cursor ? std::optional<Next>(cursor->next) : std::nullopt;
      auto st = c.prepare(!next                 ? kTokenPageFirstSql
                          : next == Next::Tied  ? kTokenPageTiedSql
                          : next == Next::Older ? kTokenPageOlderSql
                                                : kTokenPageUndatedSql);
      if (!st) return std::unexpected(st.error());
      st->bind(1, vault_id);
      if (!next)
        st->bind(2, budget);
      else if (next == Next::Tied)
        st->bind(2, cursor->created_at).bind(3, cursor->rowid).bind(4, budget);
      else if (next == Next::Older)
        st->bind(2, cursor->created_at).bind(3, budget);
      else
        st->bind(2, cursor->rowid).bind(3, budget);
      std::int64_t read = 0;
      for (;; ++read) {
        auto stepped = st->step();
        if (!stepped) return std::unexpected(stepped.error());
        if (!*stepped) break;
        auto row = storage::decode_token_summary_row(*st);
        auto rid = st->int64("rid");
        auto created = st->value("created_at");
        // error() may be called only on a failed result, so the chain below picks the first of the
        // three that did fail.
        if (!row || !rid || !created) {
          st->reset();
          return std::unexpected(!row ? row.error() : !rid ? rid.error() : created.error());
        }
        out.push_back(std::move(*row));
        const bool undated = std::holds_alternative<std::nullptr_t>(*created);
        // The cursor moves with each row, so it is right wherever the budget ends. After an older
        // row it goes back to Tied, because that row's created_at may have more rows than the
        // budget let through.
        cursor = TokenCursor{undated ? Next::Undated : Next::Tied, std::move(*created), *rid};
      }
      budget -= read;
      if (budget == 0) break;
      // The first and the undated statements read to the end of the vault's rows. After the rest of
      // one created_at come the older ones, and after those the rows without created_at.
      if (!next || next == Next::Undated) {
        more = false;
        break;
      }
      // next still names the statement that has just run; cursor->next cannot be tested here,
      // since the rows read may have changed it.
      if (next == Next::Tied) {
        // created_at is left as it is, because the older statement binds it as its upper bound.
        cursor->next = Next::Older;
      } else {
        // The older rows ended with budget to spare, so the dated rows are done, ties included.
        // The smallest int64 starts the undated rows at the bottom of the rowid range.
        cursor = TokenCursor{Next::Undated, nullptr, std::numeric_limits<std::int64_t>::min()};
      }
    }
    if (auto committed = tx->commit(); !committed) return std::unexpected(std::move(committed.error()));
    return more;
  });
  if (!done) co_return std::unexpected(db_error_to_internal(done.error()));
  co_return std::move(out);
}

boost::asio::awaitable<AppResult<void>> revoke_token(db::Pool& pool, std::string_view vault_id,
                                                     std::string_view token_id) {
  auto done = co_await pool.write([&](db::Connection& c) -> std::expected<void, db::DbError> {
    // The vault_id condition keeps a token of another vault from being revoked through this one;
    // such a call changes nothing and still succeeds.
    auto st = c.prepare("UPDATE api_tokens SET revoked = 1 WHERE id = ? AND vault_id = ?");
    if (!st) return std::unexpected(st.error());
    auto n = st->bind(1, token_id).bind(2, vault_id).exec();
    if (!n) return std::unexpected(n.error());
    return {};
  });
  if (!done) co_return std::unexpected(db_error_to_internal(done.error()));
  co_return AppResult<void>{};
}

boost::asio::awaitable<AppResult<bool>> revoke_token_by_hash(db::Pool& pool, std::string_view token_hash) {
  auto changed = co_await pool.write([&](db::Connection& c) -> std::expected<std::int64_t, db::DbError> {
    // SQLite counts a matched row as changed even when its value stays the same, so without
    // revoked = 0 a second call would also answer true.
    auto st = c.prepare("UPDATE api_tokens SET revoked = 1 WHERE token_hash = ? AND revoked = 0");
    if (!st) return std::unexpected(st.error());
    return st->bind(1, token_hash).exec();
  });
  if (!changed) co_return std::unexpected(db_error_to_internal(changed.error()));
  co_return *changed > 0;
}

boost::asio::awaitable<AppResult<void>> renew_token(db::Pool& pool, std::string_view token_hash,
                                                    std::optional<std::int64_t> increment) {
  auto row =
      co_await pool.read([&](db::Connection& c) -> std::expected<std::optional<RenewRow>, db::DbError> {
        auto st = c.prepare(
            "SELECT id, renewable, revoked, renew_period, expires_at FROM api_tokens WHERE token_hash = ?");
        if (!st) return std::unexpected(st.error());
        st->bind(1, token_hash);
        return st->first([](const db::Statement& r) -> std::expected<RenewRow, db::DbError> {
          RenewRow out;
          auto id = r.text("id");
          if (!id) return std::unexpected(id.error());
          out.id = std::move(*id);
          auto renewable = r.boolean("renewable");
          if (!renewable) return std::unexpected(renewable.error());
          out.renewable = *renewable;
          auto revoked = r.boolean("revoked");
          if (!revoked) return std::unexpected(revoked.error());
          out.revoked = *revoked;
          auto period = r.opt_int64("renew_period");
          if (!period) return std::unexpected(period.error());
          out.renew_period = *period;
          auto expiry = read_expiry(r);
          if (!expiry) return std::unexpected(expiry.error());
          out.expires_at = *expiry;
          return out;
        });
      });
  if (!row) co_return std::unexpected(db_error_to_internal(row.error()));
  if (!*row) co_return std::unexpected(AppError::permission_denied());
  const RenewRow& r = **row;
  if (r.revoked) co_return std::unexpected(AppError::permission_denied());
  // One reading of the clock serves both the expiry test and the new expiry.
  const UtcTime now = UtcTime::now();
  if (r.expires_at && now >= *r.expires_at) co_return std::unexpected(AppError::permission_denied());
  if (!r.renewable) co_return std::unexpected(AppError::bad_request("token is not renewable"));
  // A given increment replaces renew_period even when it is 0 or negative, and is then refused.
  // With renew_period 3600 and no increment, a renewal at 12:00 sets 13:00 even if the old expiry
  // was 15:00, so renewing can also shorten a lifetime.
  const std::int64_t by = increment ? *increment : r.renew_period.value_or(0);
  if (by <= 0) co_return std::unexpected(AppError::bad_request("nothing to renew"));
  auto expiry = token_expiry_after(now, by);
  if (!expiry) co_return std::unexpected(std::move(expiry.error()));
  const std::string stored = expiry->stored_form();

  auto done = co_await pool.write([&](db::Connection& c) -> std::expected<void, db::DbError> {
    // Writes only expires_at, so a revocation that commits between the read above and this write
    // stays in force, and later renewals still find the renew_period set at minting.
    auto st = c.prepare("UPDATE api_tokens SET expires_at = ? WHERE token_hash = ?");
    if (!st) return std::unexpected(st.error());
    auto n = st->bind(1, stored).bind(2, token_hash).exec();
    if (!n) return std::unexpected(n.error());
    return {};
  });
  if (!done) co_return std::unexpected(db_error_to_internal(done.error()));
  co_return AppResult<void>{};
}

AppResult<std::size_t> rewrap_vault_tokens(db::Connection& conn, const Key& master_key,
                                           std::string_view vault_id, const Key& new_vault_key) {
  struct Wrap {
    std::string id;
    Bytes enc;
    Bytes nonce;
  };
  // Reads the token-key wraps and not the vault-key wraps: the old vault key plays no part in a
  // rotation.
  auto st = conn.prepare(
      "SELECT id, token_key_enc, token_key_nonce FROM api_tokens WHERE vault_id = ? AND revoked = 0");
  if (!st) return std::unexpected(db_error_to_internal(st.error()));
  st->bind(1, vault_id);
  // collect finishes the SELECT before the first UPDATE. SQLite does not define whether a row
  // changed during an open SELECT on its table turns up in it again.
  auto rows = st->collect([](const db::Statement& r) -> std::expected<Wrap, db::DbError> {
    Wrap w;
    auto id = r.text("id");
    if (!id) return std::unexpected(id.error());
    w.id = std::move(*id);
    auto enc = r.blob("token_key_enc");
    if (!enc) return std::unexpected(enc.error());
    w.enc = std::move(*enc);
    auto nonce = r.blob("token_key_nonce");
    if (!nonce) return std::unexpected(nonce.error());
    w.nonce = std::move(*nonce);
    return w;
  });
  if (!rows) return std::unexpected(db_error_to_internal(rows.error()));

  for (const Wrap& w : *rows) {
    auto nonce = crypto::nonce_from_bytes(w.nonce);
    if (!nonce) return std::unexpected(AppError::internal("corrupt nonce"));
    auto plain = crypto::aes_gcm_decrypt(master_key, *nonce, w.enc);
    // One token that does not open stops the whole rotation. Earlier rounds of the loop have
    // already run their UPDATE on conn, so without the caller's rollback some tokens would hold
    // the new key and others the old one.
    if (!plain) return std::unexpected(AppError::internal("rotation decrypt failed"));
    Key token_key;
    if (!Key::from(plain->span(), token_key)) return std::unexpected(AppError::internal("corrupt token key"));
    // Must come after Key::from, which reads this buffer; the plaintext is then gone before the
    // encryption and the UPDATE.
    plain->wipe();
    auto sealed = crypto::aes_gcm_encrypt(token_key, new_vault_key.span());
    if (!sealed) return std::unexpected(AppError::internal(std::string(crypto::display(sealed.error()))));
    // Ciphertext and nonce change in one statement because neither opens without the other. The
    // token-key columns are left alone, so the next rotation can open them the same way.
    auto up = conn.prepare("UPDATE api_tokens SET vault_key_enc = ?, vault_key_nonce = ? WHERE id = ?");
    if (!up) return std::unexpected(db_error_to_internal(up.error()));
    auto n = up->bind(1, sealed->ciphertext)
                 .bind(2, std::span<const std::uint8_t>(sealed->nonce))
                 .bind(3, w.id)
                 .exec();
    if (!n) return std::unexpected(db_error_to_internal(n.error()));
  }
  // 0 when the vault has no unrevoked token, which is a success.
  return rows->size();
}

}  // namespace qm::tokens
