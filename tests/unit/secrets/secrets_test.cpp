// The secret versions store on a real migrated SQLite file: numbering, trimming, stored text, read
// limits and burning, refusals that leave rows untouched, peeks, listings (also against the grouping
// queries they replaced), deletions, the rotation pass, writes refused after a rotation replaced
// their key, and overlapping reads and writes.
#include "secrets/secrets.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <functional>
#include <future>
#include <mutex>
#include <random>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "crypto/aes_gcm.hpp"
#include "platform/codec/random.hpp"
#include "unit/secrets/fixture.hpp"
#include "unit/support/key_source.hpp"
#include "unit/support/log_capture.hpp"
#include "unit/support/walk_beside_reads.hpp"

namespace qm::secrets {
namespace {

// The store operations as a caller whose credential opens to `key`.
boost::asio::awaitable<AppResult<std::int64_t>> write_secret(db::Pool& pool, std::string_view vault,
                                                             std::string_view path, const json::Value& value,
                                                             std::optional<std::int64_t> max_reads,
                                                             std::string_view by, const Key& key,
                                                             const Key& master_key) {
  co_return co_await secrets::write_secret(pool, vault, path, value, max_reads, by,
                                           test::fixed_key_source(key), master_key);
}
boost::asio::awaitable<AppResult<std::optional<SecretRead>>> read_secret(db::Pool& pool,
                                                                         std::string_view vault,
                                                                         std::string_view path,
                                                                         const Key& key) {
  co_return co_await secrets::read_secret(pool, vault, path, test::fixed_key_source(key));
}
boost::asio::awaitable<AppResult<std::optional<PeekedSecret>>> peek_secret(db::Pool& pool,
                                                                           std::string_view vault,
                                                                           std::string_view path,
                                                                           const Key& key) {
  co_return co_await secrets::peek_secret(pool, vault, path, test::fixed_key_source(key));
}

constexpr std::string_view kVault = "11111111-1111-4111-8111-111111111111";
constexpr std::string_view kUser = "22222222-2222-4222-8222-222222222222";

Key random_key() {
  Key k;
  codec::random_bytes(k.span());
  return k;
}

json::Value parse(std::string_view text) {
  return json::parse(text).value();
}

class SecretsTest : public test::DatabaseFixture {
 protected:
  void SetUp() override {
    DatabaseFixture::SetUp();
    exec(
        "INSERT INTO users (id, username, password_hash, salt, public_key, private_key_enc, "
        "private_key_nonce) "
        "VALUES ('22222222-2222-4222-8222-222222222222', 'alice', x'00', x'00', x'00', x'00', x'00');"
        "INSERT INTO vaults (id, name) VALUES ('11111111-1111-4111-8111-111111111111', 'v');");
    set_escrow(key_);
  }

  // A version row with a one-byte value, burnt (destroyed) and/or soft-deleted as asked; its id is
  // "row-<n>" with the next n. True when the insert succeeded.
  bool add_version(std::string_view vault, const std::string& path, std::int64_t version, bool burnt,
                   bool deleted) {
    auto ins = conn_->prepare(
        "INSERT INTO secrets (id, vault_id, path, version, value_enc, value_nonce, destroyed, deleted_at) "
        "VALUES (?, ?, ?, ?, x'00', x'00', ?, ?)");
    if (!ins) return false;
    return ins->bind(1, "row-" + std::to_string(++rows_added_))
        .bind(2, vault)
        .bind(3, path)
        .bind(4, version)
        .bind(5, burnt)
        .bind(6, deleted ? std::optional<std::string>("2026-01-01 00:00:00") : std::nullopt)
        .exec()
        .has_value();
  }
  int rows_added_ = 0;

  // Seals `key` under master_key_ as the vault's master escrow.
  void set_escrow(const Key& key) {
    auto sealed = crypto::aes_gcm_encrypt(master_key_, key.span());
    ASSERT_TRUE(sealed);
    auto st =
        conn_->prepare("UPDATE vaults SET vault_key_enc_master = ?, vault_key_nonce_master = ? WHERE id = ?");
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->bind(1, sealed->ciphertext)
                    .bind(2, std::span<const std::uint8_t>(sealed->nonce))
                    .bind(3, kVault)
                    .exec());
  }

  AppResult<std::int64_t> write(std::string_view path, std::string_view value,
                                std::optional<std::int64_t> max_reads = std::nullopt) {
    return await(write_secret(*pool_, kVault, path, parse(value), max_reads, kUser, key_, master_key_));
  }
  AppResult<std::optional<SecretRead>> read(std::string_view path) {
    return await(read_secret(*pool_, kVault, path, key_));
  }

  struct RowState {
    std::int64_t read_count = -1;
    bool destroyed = false;
    bool deleted = false;
    db::Bytes value_enc;
    db::Bytes value_nonce;
    std::optional<std::int64_t> max_reads;
  };
  RowState row(std::string_view path, std::int64_t version) {
    auto st = conn_->prepare(
        "SELECT read_count, destroyed, deleted_at IS NOT NULL AS deleted, value_enc, value_nonce, max_reads "
        "FROM secrets WHERE vault_id = ? AND path = ? AND version = ?");
    EXPECT_TRUE(st);
    st->bind(1, kVault).bind(2, path).bind(3, version);
    auto r = st->first([](const db::Statement& s) -> std::expected<RowState, db::DbError> {
      return RowState{s.int64("read_count").value(), s.boolean("destroyed").value(),
                      s.boolean("deleted").value(),  s.blob("value_enc").value(),
                      s.blob("value_nonce").value(), s.opt_int64("max_reads").value()};
    });
    EXPECT_TRUE(r && *r) << "no row " << path << " v" << version;
    return r && *r ? **r : RowState{};
  }
  // The stored plaintext of a version, decrypted here independently of the store.
  std::string stored_text(std::string_view path, std::int64_t version, const Key& key) {
    RowState r = row(path, version);
    auto plain = crypto::aes_gcm_decrypt(key, crypto::nonce_from_bytes(r.value_nonce).value(), r.value_enc);
    EXPECT_TRUE(plain);
    return plain ? std::string(plain->bytes().begin(), plain->bytes().end()) : std::string();
  }
  void set_column(std::string_view sql, std::string_view path) {
    auto st = conn_->prepare(sql);
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->bind(1, kVault).bind(2, path).exec());
  }

  // Starts every task at once, spread over the runtime's workers, and waits for all of them.
  static void run_together(std::vector<std::function<boost::asio::awaitable<void>()>> tasks) {
    std::vector<std::future<void>> running;
    for (auto& t : tasks)
      running.push_back(boost::asio::co_spawn(rt::next_context(), t(), boost::asio::use_future));
    for (auto& f : running) f.get();
  }

  Key key_ = random_key();
  Key master_key_ = random_key();
};

TEST_F(SecretsTest, WriteRefusalsStoreNothing) {
  struct Case {
    std::string path;
    std::optional<std::int64_t> max_reads;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"", std::nullopt, "secret path is required"},
      {" \t\n\u00a0\u3000", std::nullopt, "secret path is required"},
      {"db/pass", 0, "max reads must be at least 1"},
      {"db/pass", -1, "max reads must be at least 1"},
      {"db/pass", INT64_MIN, "max reads must be at least 1"},
  };
  for (const auto& c : cases) {
    auto r = write(c.path, "1", c.max_reads);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().kind, AppError::Kind::BadRequest);
    EXPECT_EQ(r.error().text, c.message);
  }
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM secrets"), 0);
}

TEST_F(SecretsTest, NumbersNeverReuseAndPathIsTrimmed) {
  EXPECT_EQ(write(" db/pass\u00a0", "1").value(), 1);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM secrets WHERE path = 'db/pass' AND max_reads IS NULL"), 1);
  ASSERT_TRUE(await(delete_secret_path(*pool_, kVault, "db/pass")));
  EXPECT_EQ(write("db/pass", "2").value(), 2);
  // A burnt version still holds its number.
  EXPECT_EQ(write("db/pass", "3", 1).value(), 3);
  ASSERT_TRUE(read("db/pass").value());
  EXPECT_EQ(write("db/pass", "4").value(), 4);
  // Another path of the same vault starts at 1.
  EXPECT_EQ(write("db/other", "1").value(), 1);
}

TEST_F(SecretsTest, ValuesAreStoredAsSortedCompactJsonAndReadBack) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({ "b": 1, "a": {"z": [1, 2], "y": null} })", R"({"a":{"y":null,"z":[1,2]},"b":1})"},
      {R"( "a string" )", R"("a string")"},
      {"-12.5", "-12.5"},
      {"18446744073709551615", "18446744073709551615"},
      {"[true, false, null]", "[true,false,null]"},
      {"true", "true"},
      {"false", "false"},
      {"null", "null"},
      {R"({"k":"quote\" and \u00e9"})", "{\"k\":\"quote\\\" and \u00e9\"}"},
  };
  for (const auto& [input, stored] : cases) {
    const std::string path = "p/" + stored;
    ASSERT_EQ(write(path, input).value(), 1) << input;
    EXPECT_EQ(stored_text(path, 1, key_), stored);
    auto got = read(path).value();
    ASSERT_TRUE(got) << input;
    EXPECT_EQ(got->value, parse(input));
    EXPECT_EQ(got->version, 1);
    EXPECT_FALSE(got->reads_remaining);
  }
}

TEST_F(SecretsTest, ReadLimitCountsDownThenBurns) {
  write("db/pass", R"({"password":"h1dd3n"})", 3).value();
  for (std::int64_t expected : {2, 1}) {
    auto got = read("db/pass").value();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->reads_remaining, expected);
    EXPECT_EQ(row("db/pass", 1).read_count, 3 - expected);
  }
  auto last = read("db/pass").value();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->reads_remaining, 0);
  EXPECT_EQ(last->value, parse(R"({"password":"h1dd3n"})"));
  RowState burnt = row("db/pass", 1);
  EXPECT_TRUE(burnt.destroyed);
  EXPECT_FALSE(burnt.deleted);
  EXPECT_EQ(burnt.read_count, 3);
  EXPECT_TRUE(burnt.value_enc.empty());
  EXPECT_TRUE(burnt.value_nonce.empty());
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM secrets WHERE typeof(value_enc) = 'blob' AND "
                  "typeof(value_nonce) = 'blob'"),
            1);
  EXPECT_FALSE(read("db/pass").value());
}

TEST_F(SecretsTest, BurningTheCurrentVersionUncoversTheOlderOne) {
  write("db/pass", "\"old\"").value();
  write("db/pass", "\"single-use\"", 1).value();
  auto first = read("db/pass").value();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->version, 2);
  EXPECT_EQ(first->reads_remaining, 0);
  for (std::int64_t n = 1; n <= 2; ++n) {
    auto again = read("db/pass").value();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->version, 1);
    EXPECT_EQ(again->value, json::Value("old"));
    EXPECT_FALSE(again->reads_remaining);
    EXPECT_EQ(row("db/pass", 1).read_count, n);
  }
}

TEST_F(SecretsTest, FailedReadsLeaveTheRowAsItWas) {
  write("wrong-key", "1", 1).value();
  write("bad-nonce", "1", 1).value();
  set_column("UPDATE secrets SET value_nonce = x'0102' WHERE vault_id = ? AND path = ?", "bad-nonce");
  // A version whose plaintext is not JSON.
  const std::string garbage = "{not json";
  auto sealed = crypto::aes_gcm_encrypt(
                    key_, std::span(reinterpret_cast<const std::uint8_t*>(garbage.data()), garbage.size()))
                    .value();
  {
    auto st = conn_->prepare(
        "INSERT INTO secrets (id, vault_id, path, version, value_enc, value_nonce, max_reads) "
        "VALUES ('x', ?, 'not-json', 1, ?, ?, 1)");
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->bind(1, kVault)
                    .bind(2, sealed.ciphertext)
                    .bind(3, std::span<const std::uint8_t>(sealed.nonce))
                    .exec());
  }
  struct Case {
    std::string path;
    Key key;
    std::string detail_prefix;
  };
  const std::vector<Case> cases = {
      {"wrong-key", random_key(), "failed to decrypt secret"},
      {"bad-nonce", key_, "corrupt secret nonce"},
      {"not-json", key_, ""},
  };
  for (const auto& c : cases) {
    auto r = await(read_secret(*pool_, kVault, c.path, c.key));
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().kind, AppError::Kind::Internal);
    if (!c.detail_prefix.empty()) {
      EXPECT_EQ(r.error().text, c.detail_prefix);
    }
    auto p = await(peek_secret(*pool_, kVault, c.path, c.key));
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().text, r.error().text);
    RowState s = row(c.path, 1);
    EXPECT_EQ(s.read_count, 0) << c.path;
    EXPECT_FALSE(s.destroyed) << c.path;
  }
  EXPECT_NE(await(read_secret(*pool_, kVault, "not-json", key_)).error().text.find("line 1"),
            std::string::npos);
}

TEST_F(SecretsTest, ReadsAndPeeksUseThePathUnchanged) {
  write("db/pass", "1").value();
  EXPECT_FALSE(read(" db/pass").value());
  EXPECT_FALSE(await(peek_secret(*pool_, kVault, "db/pass ", key_)).value());
  EXPECT_FALSE(await(read_secret(*pool_, "33333333-3333-4333-8333-333333333333", "db/pass", key_)).value());
  EXPECT_TRUE(read("db/pass").value());
}

TEST_F(SecretsTest, ListingShowsLivePathsWithCurrentVersion) {
  write("db/a", "1").value();
  write("db/a", "2").value();
  write("db/b", "1", 1).value();
  write("app", "1").value();
  write("app", "2").value();
  write("app", "3").value();
  exec("UPDATE secrets SET deleted_at = CURRENT_TIMESTAMP WHERE path = 'db/a' AND version = 1");
  ASSERT_TRUE(read("db/b").value());  // burns db/b
  // A deleted newest version does not hide the live older one.
  write("z", "1").value();
  write("z", "2").value();
  ASSERT_TRUE(await(delete_latest_secret_version(*pool_, kVault, "z")));
  auto rows = await(list_live_secret_paths(*pool_, kVault)).value();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].path, "app");
  EXPECT_EQ(rows[0].version, 3);
  EXPECT_EQ(rows[1].path, "db/a");
  EXPECT_EQ(rows[1].version, 2);
  EXPECT_EQ(rows[2].path, "z");
  EXPECT_EQ(rows[2].version, 1);
  EXPECT_TRUE(await(list_live_secret_paths(*pool_, "33333333-3333-4333-8333-333333333333")).value().empty());
}

// A prefix listing reads only the rows under its prefix; its keys must be exactly what filtering the
// whole vault's listing gave: the path equal to the prefix and the paths that begin with it and "/",
// byte for byte, in byte order. The fixture sits around the bounds of the index range: bytes just
// below and above '/' ('-', '.', '0'), repeated slashes, multibyte UTF-8, deleted and burnt versions
// and another vault's rows.
TEST_F(SecretsTest, PrefixListingGivesThePathAndWhatLiesBelowItInByteOrder) {
  const std::string e_acute = "\xc3\xa9";
  // Every live path, in byte order.
  const std::vector<std::string> everything = {
      "app",   "d",    "da",     "db",    "db-",          "db.",    "db./a",         "db.x",
      "db/",   "db//", "db///y", "db//x", "db/a",         "db/two", "db/" + e_acute, "db0",
      "db0/a", "db0x", "dbx",    "dbx/a", "db" + e_acute, "dc",     e_acute + "/x",  e_acute + "a"};
  for (const std::string& p : everything) write(p, "1").value();
  write("db/a", "2").value();
  write("db/two", "2").value();
  ASSERT_TRUE(await(delete_latest_secret_version(*pool_, kVault, "db/two")));  // v1 is current again
  write("db/gone", "1").value();
  ASSERT_TRUE(await(delete_latest_secret_version(*pool_, kVault, "db/gone")));
  write("db/burnt", "1", 1).value();
  ASSERT_TRUE(read("db/burnt").value());
  exec("INSERT INTO vaults (id, name) VALUES ('33333333-3333-4333-8333-333333333333', 'other');");
  ASSERT_TRUE(await(write_secret(*pool_, "33333333-3333-4333-8333-333333333333", "db/other", parse("1"),
                                 std::nullopt, kUser, key_, master_key_)));

  struct Case {
    std::string prefix;
    std::vector<std::string> keys;
  };
  const std::vector<Case> cases = {
      {"", everything},
      {"db", {"db", "db/", "db//", "db///y", "db//x", "db/a", "db/two", "db/" + e_acute}},
      {"db/", {"db/", "db//", "db///y", "db//x"}},
      {"db//", {"db//", "db///y"}},
      {"dbx", {"dbx", "dbx/a"}},
      {"db.", {"db.", "db./a"}},
      {"db-", {"db-"}},
      {"db0", {"db0", "db0/a"}},
      {e_acute, {e_acute + "/x"}},
      {"d", {"d"}},
      {"db/two", {"db/two"}},
      {"db/gone", {}},
      {"db/burnt", {}},
      {"nothing", {}},
  };
  for (const Case& c : cases) {
    auto rows = await(list_live_secret_paths_under(*pool_, kVault, c.prefix));
    ASSERT_TRUE(rows) << c.prefix;
    std::vector<std::string> keys;
    for (const auto& r : *rows) keys.push_back(r.path);
    EXPECT_EQ(keys, c.keys) << "prefix " << c.prefix;
    for (const auto& r : *rows)
      EXPECT_EQ(r.version, r.path == "db/a" ? 2 : 1) << r.path;  // the newest live version
  }
}

// The listings step from path to path through the index instead of grouping every version; on the
// same file they must give exactly the rows of the queries they replaced, kept here as the reference.
// The histories are drawn from a seeded generator over an alphabet that sits around the bounds of
// the prefix range ('-', '.', '/', '0') and holds multibyte UTF-8, with newest versions deleted,
// burnt or both, older ones deleted under a live newest, paths with no live version, gaps in the
// numbers, and a second vault holding the same paths with other histories.
TEST_F(SecretsTest, ListingsGiveExactlyTheRowsOfTheGroupingQueries) {
  constexpr std::string_view kOldListLiveSql =
      "SELECT path, MAX(version) AS version, MAX(created_at) AS created_at FROM secrets WHERE vault_id = ? "
      "AND destroyed = 0 AND deleted_at IS NULL GROUP BY path ORDER BY path";
  constexpr std::string_view kOldListUnderSql =
      "SELECT path, MAX(version) AS version, MAX(created_at) AS created_at FROM secrets WHERE vault_id = ?1 "
      "AND path = ?2 AND destroyed = 0 AND deleted_at IS NULL GROUP BY path UNION ALL "
      "SELECT path, MAX(version) AS version, MAX(created_at) AS created_at FROM secrets WHERE vault_id = ?1 "
      "AND path >= ?3 AND path < ?4 AND destroyed = 0 AND deleted_at IS NULL GROUP BY path ORDER BY path";
  constexpr std::string_view kOther = "33333333-3333-4333-8333-333333333333";
  exec("INSERT INTO vaults (id, name) VALUES ('33333333-3333-4333-8333-333333333333', 'other');");

  const std::vector<std::string> parts = {"a", "db", "d", "-", ".", "0", "\xc3\xa9", "\xe6\x97\xa5", "x"};
  std::mt19937 rng(20261217);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  std::set<std::string> paths;
  while (paths.size() < 300) {
    std::string p = parts[pick(parts.size())];
    for (std::size_t i = pick(4); i > 0; --i) p += (pick(3) == 0 ? "/" : "") + parts[pick(parts.size())];
    if (pick(8) == 0) p += "/";
    paths.insert(p);
  }
  exec("BEGIN");
  for (std::string_view vault : {kVault, kOther}) {
    for (const std::string& p : paths) {
      if (vault == kOther && pick(3) == 0) continue;
      const std::size_t versions = 1 + pick(6);
      const std::size_t shape = pick(6);  // 0: all live, 1: newest deleted, 2: newest burnt, 3: none live
      std::int64_t number = 0;
      for (std::size_t v = 1; v <= versions; ++v) {
        number += 1 + static_cast<std::int64_t>(pick(5) == 0);  // now and then a gap
        const bool newest = v == versions;
        bool burnt = shape == 3 ? pick(2) == 0 : (shape == 2 && newest) || pick(7) == 0;
        bool deleted = shape == 3 ? !burnt || pick(2) == 0 : (shape == 1 && newest) || pick(7) == 0;
        if (shape == 0 && newest) burnt = deleted = false;
        if (shape == 4 && newest) burnt = deleted = true;
        ASSERT_TRUE(add_version(vault, p, number, burnt, deleted));
      }
    }
  }
  exec("COMMIT");

  using Row = std::pair<std::string, std::int64_t>;
  auto reference = [&](std::string_view vault, std::optional<std::string> prefix) {
    auto st = conn_->prepare(prefix ? kOldListUnderSql : kOldListLiveSql);
    EXPECT_TRUE(st);
    st->bind(1, vault);
    if (prefix) st->bind(2, *prefix).bind(3, *prefix + "/").bind(4, *prefix + "0");
    return st->collect([](const db::Statement& s) -> std::expected<Row, db::DbError> {
                return Row{s.text("path").value(), s.int64("version").value()};
              }).value();
  };
  auto rows_of = [](const AppResult<std::vector<storage::SecretPathRow>>& got) {
    std::vector<Row> out;
    for (const auto& r : got.value()) out.emplace_back(r.path, r.version);
    return out;
  };
  // Every path and each of its leading parts ending before a "/" as a prefix, and prefixes that
  // hold no path.
  std::set<std::string> prefixes = {"q", "db/q", "\xc3", "zzz"};
  for (const std::string& p : paths)
    for (std::size_t cut = 0; cut <= p.size(); ++cut)
      if (cut == p.size() || p[cut] == '/') prefixes.insert(p.substr(0, cut));
  prefixes.erase("");
  // Steps of one path, of a few entries past the search that starts each step (so that steps end
  // within a path's older versions), around the vault's number of live paths, and the real one;
  // prefix listings with a few of them.
  const std::size_t live = reference(kVault, std::nullopt).size();
  const std::vector<std::size_t> steps = {
      1, kListSearchCost + 1, kListSearchCost + 4, live - 1, live, live + 1, kListStep};
  std::size_t listed = 0;
  for (std::string_view vault : {kVault, kOther, std::string_view("44444444-4444-4444-8444-444444444444")}) {
    const std::vector<Row> whole = reference(vault, std::nullopt);
    for (std::size_t step : steps) {
      EXPECT_EQ(rows_of(await(list_live_secret_paths(*pool_, vault, step))), whole) << vault << " step " << step;
      EXPECT_EQ(rows_of(await(list_live_secret_paths_under(*pool_, vault, "", step))), whole) << vault;
    }
    for (const std::string& prefix : prefixes) {
      const std::vector<Row> expected = reference(vault, prefix);
      listed += expected.size();
      for (std::size_t step : {std::size_t{1}, kListSearchCost + 2, kListStep})
        EXPECT_EQ(rows_of(await(list_live_secret_paths_under(*pool_, vault, prefix, step))), expected)
            << vault << " prefix " << prefix << " step " << step;
    }
  }
  // The histories hold what the table is about: live paths, paths with no live version, and prefix
  // listings that answer rows.
  EXPECT_GT(live, 100u);
  EXPECT_LT(live, paths.size());
  EXPECT_GT(listed, 300u);
}

// The walk in steps reads the covering index of live versions in order (no table row, no sort),
// whatever dead versions lie beside the live ones: a step lists many paths in one statement, and a
// path with more than kListSkipRun older live versions costs one search past it. The statement log
// at DEBUG shows each statement run and each step's read transaction.
TEST_F(SecretsTest, ListingsReadInStepsThroughTheIndexOfLiveVersions) {
  constexpr std::size_t kOne = 1000, kTwo = 300, kMany = 50, kManyVersions = 20;
  exec("BEGIN");
  const auto add = [&](const std::string& path, std::int64_t version, bool burnt, bool deleted) {
    EXPECT_TRUE(add_version(kVault, path, version, burnt, deleted));
  };
  // Under "one/" one live version a path (its newest is dead), under "two/" two, under "many/"
  // kManyVersions, beside dead paths under each and under "dead/".
  for (std::size_t i = 0; i < kOne; ++i) {
    const std::string n = std::to_string(1000 + i);
    add("one/" + n, 1, false, false);
    add("one/" + n, 2, i % 2 == 0, i % 2 == 1);
    add("one/" + n + "-gone", 1, true, false);
    add("dead/" + n, 1, false, true);
  }
  for (std::size_t i = 0; i < kTwo; ++i) {
    add("two/" + std::to_string(1000 + i), 1, false, false);
    add("two/" + std::to_string(1000 + i), 2, false, false);
  }
  for (std::size_t i = 0; i < kMany; ++i)
    for (std::size_t v = 1; v <= kManyVersions; ++v) add("many/" + std::to_string(1000 + i), v, false, false);
  exec("COMMIT");
  struct Case {
    std::string prefix;
    std::size_t step;
    std::size_t rows;
    std::int64_t version;    // of every row listed
    std::size_t steps;       // read transactions
    std::size_t statements;  // runs of the walk's statement: one a step, one past each "many" path
  };
  const std::vector<Case> cases = {
      {"one", kListStep, kOne, 1, 1, 1},
      {"one", 1, kOne, 1, kOne + 1, kOne + 1},  // a path a step, and the step that finds the end
      {"two", kListStep, kTwo, 2, 1, 1},
      {"many", kListStep, kMany, kManyVersions, 1, 1 + kMany},
      {"dead", kListStep, 0, 0, 1, 1},
  };
  for (const Case& c : cases) {
    test::LogCapture capture("quillmere::db=debug");
    auto rows = await(list_live_secret_paths_under(*pool_, kVault, c.prefix, c.step)).value();
    ASSERT_EQ(rows.size(), c.rows) << c.prefix << " " << c.step;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(rows[i].path, c.prefix + "/" + std::to_string(1000 + i));
      EXPECT_EQ(rows[i].version, c.version);
    }
    std::set<std::string> texts;
    std::size_t statements = 0;
    for (const std::string& line : capture.matching("ORDER BY path, version DESC")) {
      ++statements;
      constexpr std::string_view kOpen = "db.statement=\"";
      const std::size_t from = line.find(kOpen) + kOpen.size();
      texts.insert(line.substr(from, line.find("\" elapsed_us") - from));
    }
    EXPECT_EQ(statements, c.statements) << c.prefix << " " << c.step;
    EXPECT_EQ(capture.matching("BEGIN DEFERRED").size(), c.steps) << c.prefix << " " << c.step;
    for (const std::string& sql : texts) {
      auto plan = conn_->prepare("EXPLAIN QUERY PLAN " + sql);
      ASSERT_TRUE(plan) << sql;
      auto details = plan->collect([](const db::Statement& s) { return s.text("detail"); }).value();
      ASSERT_EQ(details.size(), 1u) << sql;  // no sort either
      EXPECT_NE(details[0].find("SEARCH secrets USING COVERING INDEX idx_secrets_live "), std::string::npos)
          << details[0];
    }
  }
}

// A long listing gives its connection to a request waiting for one once a slice, so it never keeps
// the others waiting for its end. Steps of one path make a walk of many slices.
TEST_F(SecretsTest, ListingStepsLetOtherReadsOfThePoolIn) {
  constexpr std::size_t kPaths = 5000, kReads = 10;
  exec("BEGIN");
  for (std::size_t i = 0; i < kPaths; ++i)
    EXPECT_TRUE(add_version(kVault, "k/" + std::to_string(1000 + i), 1, false, false));
  exec("COMMIT");
  for (const std::string prefix : {"", "k"}) {
    std::size_t listed = 0;
    const std::size_t during = test::reads_during_walk(
        dir_ / "quillmere.db", kReads, [&](db::Pool& one) -> boost::asio::awaitable<void> {
          auto rows = co_await list_live_secret_paths_under(one, kVault, prefix, 1);
          listed = rows ? rows->size() : 0;
        });
    EXPECT_EQ(listed, kPaths) << prefix;
    EXPECT_EQ(during, kReads) << prefix;
  }
}

// Writes landing between the steps of a listing: each listing is in strictly ascending byte order
// (no path twice), holds only paths that were live at some point, and every path that stayed live
// throughout.
TEST_F(SecretsTest, ListingsBesideConcurrentWritesNeverRepeatOrInventAPath) {
  std::set<std::string> steady;
  for (int i = 0; i < 60; ++i) {
    const std::string p = "k/" + std::to_string(100 + i * 2);
    write(p, "1").value();
    steady.insert(p);
  }
  std::atomic<bool> done{false};
  std::mutex m;
  std::set<std::string> ever = steady;
  std::vector<std::function<boost::asio::awaitable<void>()>> tasks;
  tasks.push_back([&]() -> boost::asio::awaitable<void> {
    for (int i = 0; i < 120; ++i) {
      const std::string p = "k/" + std::to_string(101 + (i % 60) * 2);
      {
        std::lock_guard lock(m);
        ever.insert(p);
      }
      EXPECT_TRUE(co_await write_secret(*pool_, kVault, p, json::Value(i), std::nullopt, kUser, key_,
                                        master_key_));
      if (i % 3 == 0) {
        EXPECT_TRUE(co_await delete_secret_path(*pool_, kVault, p));
      }
    }
    done = true;
  });
  tasks.push_back([&]() -> boost::asio::awaitable<void> {
    for (int round = 0; round < 400 && (round < 5 || !done); ++round) {
      auto rows = co_await list_live_secret_paths(*pool_, kVault, 1 + round % 4);
      EXPECT_TRUE(rows);
      if (!rows) co_return;
      std::lock_guard lock(m);
      std::set<std::string> listed;
      for (std::size_t i = 0; i < rows->size(); ++i) {
        if (i > 0) {
          EXPECT_LT((*rows)[i - 1].path, (*rows)[i].path);
        }
        EXPECT_TRUE(ever.count((*rows)[i].path)) << (*rows)[i].path;
        listed.insert((*rows)[i].path);
      }
      for (const std::string& p : steady) EXPECT_TRUE(listed.count(p)) << p;
    }
  });
  run_together(std::move(tasks));
}

TEST_F(SecretsTest, PeekCountsNothingAndReportsRemainingReads) {
  write("one", "\"x\"", 1).value();
  for (int i = 0; i < 3; ++i) {
    auto p = await(peek_secret(*pool_, kVault, "one", key_)).value();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->version, 1);
    EXPECT_EQ(p->value, json::Value("x"));
  }
  EXPECT_EQ(row("one", 1).read_count, 0);
  EXPECT_EQ(await(secret_reads_remaining(*pool_, kVault, "one")).value(), 1);
  EXPECT_TRUE(read("one").value());
  EXPECT_TRUE(row("one", 1).destroyed);

  write("three", "1", 3).value();
  read("three").value();
  EXPECT_EQ(await(secret_reads_remaining(*pool_, kVault, "three")).value(), 2);
  // A count above the limit (rows from elsewhere) shows 0, never a negative number.
  exec("UPDATE secrets SET read_count = 7 WHERE path = 'three'");
  EXPECT_EQ(await(secret_reads_remaining(*pool_, kVault, "three")).value(), 0);
  write("unlimited", "1").value();
  EXPECT_FALSE(await(secret_reads_remaining(*pool_, kVault, "unlimited")).value());
  EXPECT_FALSE(await(secret_reads_remaining(*pool_, kVault, "missing")).value());
}

TEST_F(SecretsTest, PathDeleteSoftDeletesEveryLiveVersionAndKeepsBurntOnes) {
  write("db/pw", "1", 1).value();
  read("db/pw").value();  // v1 burnt
  for (int i = 0; i < 3; ++i) write("db/pw", "2").value();
  write("db/keep", "1").value();
  ASSERT_TRUE(await(delete_secret_path(*pool_, kVault, " db/pw")));  // not trimmed: no change
  EXPECT_EQ(await(list_live_secret_paths(*pool_, kVault)).value().size(), 2u);
  ASSERT_TRUE(await(delete_secret_path(*pool_, kVault, "db/pw")));
  RowState burnt = row("db/pw", 1);
  EXPECT_TRUE(burnt.destroyed);
  EXPECT_FALSE(burnt.deleted);
  for (std::int64_t v = 2; v <= 4; ++v) EXPECT_TRUE(row("db/pw", v).deleted);
  auto versions = await(list_secret_versions(*pool_, kVault, "db/pw")).value();
  ASSERT_EQ(versions.size(), 4u);
  for (std::size_t i = 0; i < versions.size(); ++i) {
    EXPECT_EQ(versions[i].version, static_cast<std::int64_t>(4 - i));
    EXPECT_TRUE(versions[i].deleted);
    EXPECT_FALSE(versions[i].created_at.empty());
  }
  EXPECT_FALSE(await(peek_secret(*pool_, kVault, "db/pw", key_)).value());
  EXPECT_FALSE(row("db/keep", 1).deleted);
  ASSERT_TRUE(await(delete_secret_path(*pool_, kVault, "db/pw")));  // nothing left: still success
}

TEST_F(SecretsTest, LatestDeleteUncoversThePreviousVersion) {
  write("db/pass", "\"one\"").value();
  write("db/pass", "\"two\"").value();
  ASSERT_TRUE(await(delete_latest_secret_version(*pool_, kVault, "db/pass")));
  auto got = read("db/pass").value();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->version, 1);
  EXPECT_EQ(got->value, json::Value("one"));
  auto versions = await(list_secret_versions(*pool_, kVault, "db/pass")).value();
  ASSERT_EQ(versions.size(), 2u);
  EXPECT_TRUE(versions[0].deleted);
  EXPECT_FALSE(versions[1].deleted);
  ASSERT_TRUE(await(delete_latest_secret_version(*pool_, kVault, "db/pass")));
  ASSERT_TRUE(await(delete_latest_secret_version(*pool_, kVault, "db/pass")));
  EXPECT_FALSE(read("db/pass").value());
  EXPECT_EQ(write("db/pass", "3").value(), 3);
}

TEST_F(SecretsTest, RotationReencryptsLiveAndDeletedVersionsAndSkipsBurntOnes) {
  write("live", R"({"a":1})").value();
  write("gone", "\"deleted\"").value();
  ASSERT_TRUE(await(delete_secret_path(*pool_, kVault, "gone")));
  write("burnt", "1", 1).value();
  read("burnt").value();
  // Rows of another vault are not touched.
  exec("INSERT INTO vaults (id, name) VALUES ('33333333-3333-4333-8333-333333333333', 'w')");
  ASSERT_TRUE(await(write_secret(*pool_, "33333333-3333-4333-8333-333333333333", "live", json::Value(5),
                                 std::nullopt, kUser, key_, master_key_)));
  const Key new_key = random_key();
  auto done = await(pool_->write([&](db::Connection& c) -> std::expected<void, db::DbError> {
    auto r = reencrypt_vault_secrets(c, kVault, key_, new_key);
    if (!r) return std::unexpected(db::DbError(r.error().text));
    return {};
  }));
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(stored_text("live", 1, new_key), R"({"a":1})");
  EXPECT_EQ(stored_text("gone", 1, new_key), "\"deleted\"");
  EXPECT_TRUE(row("gone", 1).deleted);
  RowState burnt = row("burnt", 1);
  EXPECT_TRUE(burnt.destroyed);
  EXPECT_TRUE(burnt.value_enc.empty());
  EXPECT_TRUE(burnt.value_nonce.empty());
  EXPECT_EQ(burnt.read_count, 1);
  EXPECT_FALSE(await(read_secret(*pool_, kVault, "live", key_)));
  EXPECT_TRUE(await(read_secret(*pool_, "33333333-3333-4333-8333-333333333333", "live", key_)).value());
}

TEST_F(SecretsTest, RotationFailuresRollBack) {
  write("a", "1").value();
  write("b", "2").value();
  struct Case {
    std::string setup;  // applied to path "b"
    bool wrong_old_key;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"UPDATE secrets SET value_nonce = x'00' WHERE vault_id = ? AND path = ?", false, "corrupt nonce"},
      {"", true, "rotation decrypt failed"},
  };
  for (const auto& c : cases) {
    const RowState a_before = row("a", 1);
    const RowState b_before = row("b", 1);
    if (!c.setup.empty()) set_column(c.setup, "b");
    const Key old_key = c.wrong_old_key ? random_key() : key_;
    std::optional<AppError> failed;
    auto done = await(pool_->write([&](db::Connection& conn) -> std::expected<void, db::DbError> {
      auto r = reencrypt_vault_secrets(conn, kVault, old_key, random_key());
      if (!r) {
        failed = r.error();
        return std::unexpected(db::DbError(r.error().text));
      }
      return {};
    }));
    ASSERT_FALSE(done);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->kind, AppError::Kind::Internal);
    EXPECT_EQ(failed->text, c.message);
    EXPECT_EQ(row("a", 1).value_enc, a_before.value_enc);
    if (c.setup.empty()) {
      EXPECT_EQ(row("b", 1).value_enc, b_before.value_enc);
    }
  }
  EXPECT_EQ(stored_text("a", 1, key_), "1");
}

// The pass reads the vault in batches from just past the last (path, version) of the batch before:
// versions of one path split across batches, burnt rows between them and a path that is not UTF-8
// are each re-encrypted once, whatever the batch size (one full batch followed by none included).
// A damaged row in a later batch rolls back the batches already rewritten.
TEST_F(SecretsTest, RotationInBatchesReencryptsEveryVersionAndALateFailureChangesNothing) {
  struct Version {
    std::string path;
    std::int64_t version;
    std::string text;
  };
  const std::string odd_path = "\xff";
  const std::vector<Version> kept = {{"a", 1, "1"},       {"a", 2, "2"},      {"a", 3, "3"},
                                     {"a/b", 2, "\"x\""}, {"b", 1, "[true]"}, {"b", 2, "null"},
                                     {odd_path, 1, "{}"}};
  for (const Version& v : kept) {
    if (v.path == "a/b") {
      write("a/b", "0", 1).value();
      read("a/b").value();  // burns version 1
    }
    ASSERT_EQ(write(v.path, v.text).value(), v.version) << v.path;
  }
  ASSERT_TRUE(await(delete_latest_secret_version(*pool_, kVault, "a")));
  auto rotate = [&](const Key& from, const Key& to, std::size_t batch,
                    std::size_t bytes = kRotationBatchBytes) -> AppResult<void> {
    std::optional<AppError> failed;
    auto done = await(pool_->write([&](db::Connection& c) -> std::expected<void, db::DbError> {
      if (auto r = reencrypt_vault_secrets(c, kVault, from, to, batch, bytes); !r) {
        failed = r.error();
        return std::unexpected(db::DbError(r.error().text));
      }
      return {};
    }));
    if (failed) return std::unexpected(*failed);
    EXPECT_TRUE(done) << done.error().message;
    return {};
  };

  Key current = key_;
  // Batches cut by their row count, and (the small byte bounds) by the bytes of their values: a
  // bound of 0 or 1 takes one row per batch, one of 40 two of these short values.
  const std::pair<std::size_t, std::size_t> batches[] = {{1, kRotationBatchBytes},
                                                         {2, kRotationBatchBytes},
                                                         {3, kRotationBatchBytes},
                                                         {kept.size(), kRotationBatchBytes},
                                                         {kRotationBatch, kRotationBatchBytes},
                                                         {kRotationBatch, 0},
                                                         {kRotationBatch, 1},
                                                         {kRotationBatch, 40}};
  for (const auto& [batch, bytes] : batches) {
    const Key next = random_key();
    ASSERT_TRUE(rotate(current, next, batch, bytes)) << batch << " " << bytes;
    current = next;
    for (const Version& v : kept)
      EXPECT_EQ(stored_text(v.path, v.version, current), v.text)
          << "batch " << batch << " bytes " << bytes << " " << v.path;
    EXPECT_TRUE(row("a/b", 1).value_enc.empty());
  }

  auto snapshot = [&] {
    auto st =
        conn_->prepare("SELECT hex(value_enc) || ':' || hex(value_nonce) AS v FROM secrets ORDER BY id");
    return st->collect([](const db::Statement& s) { return s.text("v"); }).value();
  };
  struct Damage {
    std::string sql;
    std::string message;
  };
  const Damage damages[] = {
      {"UPDATE secrets SET value_nonce = x'00' WHERE vault_id = ? AND path = ?", "corrupt nonce"},
      {"UPDATE secrets SET value_enc = randomblob(length(value_enc)) WHERE vault_id = ? AND path = ?",
       "rotation decrypt failed"},
  };
  for (const Damage& d : damages) {
    const RowState last = row(odd_path, 1);  // the last row in the pass's order: its fourth batch of 2
    set_column(d.sql, odd_path);
    const auto before = snapshot();
    auto failed = rotate(current, random_key(), 2);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text, d.message);
    EXPECT_EQ(snapshot(), before);
    auto st =
        conn_->prepare("UPDATE secrets SET value_enc = ?, value_nonce = ? WHERE vault_id = ? AND path = ?");
    ASSERT_TRUE(
        st->bind(1, last.value_enc).bind(2, last.value_nonce).bind(3, kVault).bind(4, odd_path).exec());
    for (const Version& v : kept) EXPECT_EQ(stored_text(v.path, v.version, current), v.text) << v.path;
  }
}

TEST_F(SecretsTest, OverlappingReadsHandOutALimitedVersionAtMostItsLimit) {
  write("limited", "\"v\"", 2).value();
  std::mutex m;
  int served = 0;
  int empty = 0;
  std::vector<std::function<boost::asio::awaitable<void>()>> tasks;
  for (int i = 0; i < 8; ++i) {
    tasks.push_back([&]() -> boost::asio::awaitable<void> {
      auto r = co_await read_secret(*pool_, kVault, "limited", key_);
      std::lock_guard lock(m);
      EXPECT_TRUE(r);
      if (r && *r) ++served;
      if (r && !*r) ++empty;
    });
  }
  run_together(std::move(tasks));
  EXPECT_EQ(served, 2);
  EXPECT_EQ(empty, 6);
  EXPECT_EQ(row("limited", 1).read_count, 2);
}

TEST_F(SecretsTest, OverlappingWritesOfOnePathGetDistinctNumbers) {
  std::mutex m;
  std::vector<std::int64_t> numbers;
  std::vector<std::function<boost::asio::awaitable<void>()>> tasks;
  for (int i = 0; i < 6; ++i) {
    tasks.push_back([&, i]() -> boost::asio::awaitable<void> {
      auto r = co_await write_secret(*pool_, kVault, "same", json::Value(i), std::nullopt, kUser, key_,
                                     master_key_);
      std::lock_guard lock(m);
      EXPECT_TRUE(r);
      if (r) numbers.push_back(*r);
    });
  }
  run_together(std::move(tasks));
  std::sort(numbers.begin(), numbers.end());
  EXPECT_EQ(numbers, (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6}));
}

// The guard behind every write: a source that opens a replaced key (callers no longer have one,
// since their sources open the key inside the write's transaction) is refused and nothing lands
// under the replaced key; a write whose source opens the current key is stored and readable.
TEST_F(SecretsTest, WriteWithAKeyReplacedByARotationIsRefusedAndStoresNothing) {
  write("db/pass", "\"before\"").value();
  const Key opened = key_;  // what the writer unwrapped before the rotation
  const Key rotated = random_key();
  auto done = await(pool_->write([&](db::Connection& c) -> std::expected<void, db::DbError> {
    auto r = reencrypt_vault_secrets(c, kVault, key_, rotated);
    if (!r) return std::unexpected(db::DbError(r.error().text));
    return {};
  }));
  ASSERT_TRUE(done) << done.error().message;
  set_escrow(rotated);

  for (std::string_view path : {"db/pass", "new/path"}) {
    auto stale = await(write_secret(*pool_, kVault, path, parse("\"after\""), 3, kUser, opened, master_key_));
    ASSERT_FALSE(stale) << path;
    EXPECT_EQ(stale.error().kind, AppError::Kind::BadRequest);
    EXPECT_EQ(stale.error().text, kVaultKeyChanged);
  }
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM secrets"), 1);

  // Every stored version still opens under the vault's current key, and the retry numbers on.
  auto retried = await(
      write_secret(*pool_, kVault, "db/pass", parse("\"after\""), std::nullopt, kUser, rotated, master_key_));
  ASSERT_TRUE(retried);
  EXPECT_EQ(*retried, 2);
  EXPECT_EQ(stored_text("db/pass", 1, rotated), "\"before\"");
  auto current = await(read_secret(*pool_, kVault, "db/pass", rotated));
  ASSERT_TRUE(current && *current);
  EXPECT_EQ((*current)->version, 2);
  EXPECT_EQ(json::write((*current)->value), "\"after\"");
}

// An escrow that cannot show a rotation (none stored, or sealed under another master key) does not
// block a write.
TEST_F(SecretsTest, EscrowThatDoesNotOpenDoesNotBlockAWrite) {
  const Key other_master = random_key();
  EXPECT_EQ(await(write_secret(*pool_, kVault, "a", json::Value(1), std::nullopt, kUser, random_key(),
                               other_master))
                .value(),
            1);
  exec("UPDATE vaults SET vault_key_enc_master = NULL, vault_key_nonce_master = NULL");
  EXPECT_EQ(await(write_secret(*pool_, kVault, "a", json::Value(2), std::nullopt, kUser, key_, master_key_))
                .value(),
            2);
}

}  // namespace
}  // namespace qm::secrets
