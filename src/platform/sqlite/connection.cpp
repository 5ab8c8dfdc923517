#include "platform/sqlite/connection.hpp"

#include <sqlite3.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <type_traits>

#include "platform/core/log.hpp"
#include "platform/core/private_files.hpp"
#include "platform/core/utf8.hpp"

namespace qm::db {
namespace {

std::atomic<std::uint64_t> g_next_connection_id{1};

const char* storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "INTEGER";
    case SQLITE_FLOAT: return "REAL";
    case SQLITE_TEXT: return "TEXT";
    case SQLITE_BLOB: return "BLOB";
    default: return "NULL";
  }
}

DbError mismatch(std::string_view column, int type, std::string_view expected) {
  return DbError(fmt::format("mismatched types; column \"{}\" holds {}, expected {}", column,
                             storage_class_name(type), expected));
}

}  // namespace

// ---- Statement -------------------------------------------------------------------------------

Statement::Statement(Connection* conn, sqlite3_stmt* stmt, std::string sql)
    : conn_(conn), stmt_(stmt), sql_(std::move(sql)) {}

Statement::Statement(Connection* conn, detail::CachedStatement& entry)
    : conn_(conn), stmt_(entry.stmt), entry_(&entry) {}

Statement::Statement(Statement&& other) noexcept
    : conn_(std::exchange(other.conn_, nullptr)),
      stmt_(std::exchange(other.stmt_, nullptr)),
      entry_(std::exchange(other.entry_, nullptr)),
      sql_(std::move(other.sql_)),
      bind_error_(std::move(other.bind_error_)),
      started_(other.started_) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    this->~Statement();
    new (this) Statement(std::move(other));
  }
  return *this;
}

Statement::~Statement() {
  if (stmt_ == nullptr) return;
  finish_timing();
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  conn_->give_back(std::exchange(entry_, nullptr), stmt_);
  stmt_ = nullptr;
}

void Statement::note_bind(int rc) {
  if (rc != SQLITE_OK && !bind_error_) bind_error_ = DbError(sqlite3_errstr(rc));
}

Statement& Statement::bind(int index, std::int64_t value) {
  note_bind(sqlite3_bind_int64(stmt_, index, value));
  return *this;
}

Statement& Statement::bind(int index, double value) {
  note_bind(sqlite3_bind_double(stmt_, index, value));
  return *this;
}

Statement& Statement::bind(int index, std::string_view text) {
  // A non-null pointer even for the empty text, so it binds '' rather than NULL.
  note_bind(sqlite3_bind_text64(stmt_, index, text.empty() ? "" : text.data(), text.size(),
                                SQLITE_TRANSIENT, SQLITE_UTF8));
  return *this;
}

Statement& Statement::bind(int index, std::span<const std::uint8_t> blob) {
  if (blob.empty()) {
    // An empty vector's data() may be null, and a null pointer would bind NULL.
    note_bind(sqlite3_bind_zeroblob(stmt_, index, 0));
  } else {
    note_bind(sqlite3_bind_blob64(stmt_, index, blob.data(), blob.size(), SQLITE_TRANSIENT));
  }
  return *this;
}

Statement& Statement::bind(int index, std::nullptr_t) {
  note_bind(sqlite3_bind_null(stmt_, index));
  return *this;
}

Statement& Statement::bind(int index, const Value& value) {
  return std::visit(
      [&](const auto& v) -> Statement& {
        if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::string>)
          return bind(index, std::string_view(v));
        else
          return bind(index, v);
      },
      value);
}

void Statement::finish_timing() {
  if (!started_) return;
  auto elapsed = std::chrono::steady_clock::now() - *started_;
  started_.reset();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed);
  if (elapsed > conn_->options_.slow_statement) {
    log::warn(kLogTarget, "slow statement: execution time exceeded alert threshold",
              {log::text("db.statement", sql()), log::display("elapsed_ms", std::to_string(ms.count()))});
  }
  if (log::enabled(log::Level::Debug, kLogTarget)) {
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
    log::debug(kLogTarget, "statement",
               {log::text("db.statement", sql()), log::display("elapsed_us", std::to_string(us))});
  }
}

std::expected<bool, DbError> Statement::step() {
  if (bind_error_) {
    DbError e = std::move(*bind_error_);
    bind_error_.reset();
    return std::unexpected(std::move(e));
  }
  if (!started_) started_ = std::chrono::steady_clock::now();
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  finish_timing();
  if (rc == SQLITE_DONE) {
    sqlite3_reset(stmt_);
    return false;
  }
  DbError e(sqlite3_errmsg(conn_->db_));
  sqlite3_reset(stmt_);
  return std::unexpected(std::move(e));
}

std::expected<std::int64_t, DbError> Statement::exec() {
  for (;;) {
    auto more = step();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
  }
  return sqlite3_changes64(conn_->db_);
}

void Statement::reset() {
  finish_timing();
  sqlite3_reset(stmt_);
}

namespace {

// Whether SQLite's name of a column (NUL-terminated) is `column`, reading no further into the name
// than it goes.
bool is_column_name(const char* name, std::string_view column) {
  for (char c : column) {
    if (*name == '\0' || *name != c) return false;
    ++name;
  }
  return *name == '\0';
}

}  // namespace

std::expected<int, DbError> Statement::column_index(std::string_view column) const {
  // Rows are mostly decoded column after column, so the search starts after the last column found
  // and goes round: one comparison per lookup instead of half the columns' names each time.
  const int n = sqlite3_column_count(stmt_);
  const int start = next_column_ < n ? next_column_ : 0;
  for (int k = 0; k < n; ++k) {
    const int i = start + k < n ? start + k : start + k - n;
    const char* name = sqlite3_column_name(stmt_, i);
    if (name != nullptr && is_column_name(name, column)) {
      next_column_ = i + 1;
      return i;
    }
  }
  return std::unexpected(DbError(fmt::format("no column found for name: {}", column)));
}

std::expected<std::int64_t, DbError> Statement::int64(std::string_view column) const {
  auto v = opt_int64(column);
  if (!v) return std::unexpected(std::move(v.error()));
  return v->value_or(0);
}

std::expected<std::optional<std::int64_t>, DbError> Statement::opt_int64(std::string_view column) const {
  auto i = column_index(column);
  if (!i) return std::unexpected(std::move(i.error()));
  int type = sqlite3_column_type(stmt_, *i);
  if (type == SQLITE_NULL) return std::optional<std::int64_t>{};
  if (type != SQLITE_INTEGER) return std::unexpected(mismatch(column, type, "INTEGER"));
  return std::optional<std::int64_t>(sqlite3_column_int64(stmt_, *i));
}

std::expected<double, DbError> Statement::real(std::string_view column) const {
  auto i = column_index(column);
  if (!i) return std::unexpected(std::move(i.error()));
  int type = sqlite3_column_type(stmt_, *i);
  if (type == SQLITE_NULL) return 0.0;
  if (type != SQLITE_FLOAT) return std::unexpected(mismatch(column, type, "REAL"));
  return sqlite3_column_double(stmt_, *i);
}

std::expected<std::optional<std::string>, DbError> Statement::opt_text(std::string_view column) const {
  auto i = column_index(column);
  if (!i) return std::unexpected(std::move(i.error()));
  int type = sqlite3_column_type(stmt_, *i);
  if (type == SQLITE_NULL) return std::optional<std::string>{};
  if (type != SQLITE_TEXT) return std::unexpected(mismatch(column, type, "TEXT"));
  const unsigned char* p = sqlite3_column_text(stmt_, *i);
  auto n = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, *i));
  if (p == nullptr) return std::optional<std::string>(std::string());
  if (!is_valid_utf8(std::string_view(reinterpret_cast<const char*>(p), n)))
    return std::unexpected(DbError(fmt::format("column \"{}\" holds text that is not valid UTF-8", column)));
  return std::optional<std::string>(std::string(reinterpret_cast<const char*>(p), n));
}

std::expected<std::string, DbError> Statement::text(std::string_view column) const {
  auto v = opt_text(column);
  if (!v) return std::unexpected(std::move(v.error()));
  return std::move(*v).value_or(std::string());
}

std::expected<std::optional<Bytes>, DbError> Statement::opt_blob(std::string_view column) const {
  auto i = column_index(column);
  if (!i) return std::unexpected(std::move(i.error()));
  int type = sqlite3_column_type(stmt_, *i);
  if (type == SQLITE_NULL) return std::optional<Bytes>{};
  if (type != SQLITE_BLOB && type != SQLITE_TEXT) return std::unexpected(mismatch(column, type, "BLOB or TEXT"));
  // For BLOB and TEXT values sqlite3_column_blob gives the stored bytes unchanged.
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, *i));
  auto n = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, *i));
  if (p == nullptr || n == 0) return std::optional<Bytes>(Bytes());
  return std::optional<Bytes>(Bytes(p, p + n));
}

std::expected<Bytes, DbError> Statement::blob(std::string_view column) const {
  auto v = opt_blob(column);
  if (!v) return std::unexpected(std::move(v.error()));
  return std::move(*v).value_or(Bytes());
}

std::expected<bool, DbError> Statement::boolean(std::string_view column) const {
  auto v = opt_int64(column);
  if (!v) return std::unexpected(std::move(v.error()));
  return v->value_or(0) != 0;
}

std::expected<bool, DbError> Statement::is_null(std::string_view column) const {
  auto i = column_index(column);
  if (!i) return std::unexpected(std::move(i.error()));
  return sqlite3_column_type(stmt_, *i) == SQLITE_NULL;
}

std::expected<Value, DbError> Statement::value(std::string_view column) const {
  auto i = column_index(column);
  if (!i) return std::unexpected(std::move(i.error()));
  switch (sqlite3_column_type(stmt_, *i)) {
    case SQLITE_INTEGER:
      return Value(static_cast<std::int64_t>(sqlite3_column_int64(stmt_, *i)));
    case SQLITE_FLOAT:
      return Value(sqlite3_column_double(stmt_, *i));
    case SQLITE_TEXT: {
      const unsigned char* p = sqlite3_column_text(stmt_, *i);
      auto n = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, *i));
      return Value(p == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(p), n));
    }
    case SQLITE_BLOB: {
      const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, *i));
      auto n = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, *i));
      return Value(p == nullptr || n == 0 ? Bytes() : Bytes(p, p + n));
    }
    default:
      return Value(nullptr);
  }
}

// ---- Connection ------------------------------------------------------------------------------

Connection::Connection(sqlite3* handle, const ConnectionOptions& options)
    : db_(handle),
      options_(options),
      opened_at_(std::chrono::steady_clock::now()),
      id_(g_next_connection_id.fetch_add(1)) {}

Connection::~Connection() {
  for (auto& entry : cache_) sqlite3_finalize(entry.stmt);
  cache_.clear();
  index_.clear();
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

namespace {

// Lock releases of this process's connections, for the busy waits below: a count, and a condition
// variable that is signalled only while somebody waits on it.
struct LockReleases {
  std::atomic<std::uint64_t> count{0};
  std::atomic<int> waiters{0};
  std::mutex mutex;
  std::condition_variable released;
};

LockReleases& lock_releases() {
  static LockReleases r;
  return r;
}

}  // namespace

void notify_locks_released() {
  auto& r = lock_releases();
  r.count.fetch_add(1, std::memory_order_release);
  if (r.waiters.load(std::memory_order_acquire) == 0) return;
  std::lock_guard lock(r.mutex);
  r.released.notify_all();
}

// SQLite's own busy timeout sleeps whole milliseconds, rising to 100 ms, between its attempts. The
// locks it meets are mostly this process's own (a reader of a rollback-journal file meeting a
// commit of the write gate, or that commit meeting readers), held for about a millisecond or
// less. So each pause here ends as soon as a connection of this process lets go of its locks, and
// lasts at most 25 us doubling up to 1 ms for locks held elsewhere, until the busy timeout has
// passed in all.
// A write of the gate can hold the lock much longer: on a rollback-journal file, a group that spills
// its page cache keeps the EXCLUSIVE lock until its COMMIT. While another connection of the same
// holder writes, every lock this connection meets is that write's (it holds RESERVED, so no other
// process can hold more than SHARED), so the wait goes on, its busy timeout counted only from the
// end of that write.
int Connection::wait_while_busy(void* self, int attempt) {
  auto& conn = *static_cast<Connection*>(self);
  auto& r = lock_releases();
  const std::uint64_t seen = r.count.load(std::memory_order_acquire);
  const auto now = std::chrono::steady_clock::now();
  if (attempt == 0 || conn.meets_own_write()) conn.busy_since_ = now;
  if (now - conn.busy_since_ >= conn.options_.busy_timeout) return 0;
  const auto pause = std::min<std::chrono::microseconds>(
      std::chrono::microseconds(25) * (1 << std::min(attempt, 6)), std::chrono::milliseconds(1));
  r.waiters.fetch_add(1, std::memory_order_acq_rel);
  {
    std::unique_lock lock(r.mutex);
    r.released.wait_for(lock, pause, [&] { return r.count.load(std::memory_order_acquire) != seen; });
  }
  r.waiters.fetch_sub(1, std::memory_order_acq_rel);
  return 1;
}

bool Connection::meets_own_write() const {
  if (!options_.write_lock_holder) return false;
  const std::uint64_t holder = options_.write_lock_holder->connection.load(std::memory_order_acquire);
  return holder != 0 && holder != id_;
}

namespace {

// SQLite keeps process-wide memory statistics by default, and takes one process-wide mutex around
// every allocation and free to do so. Nothing here reads them, and with several connections at
// work (a long listing beside the write gate and its readers) that one mutex is where they queue.
// The setting must come before SQLite's first initialisation; when something initialised it
// already, SQLite refuses the change and keeps counting, which is only slower.
void configure_sqlite_once() {
  static const bool configured = [] { return sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK; }();
  (void)configured;
}

}  // namespace

std::expected<std::unique_ptr<Connection>, DbError> Connection::open(const ConnectionOptions& options) {
  configure_sqlite_once();
  std::error_code ec;
  bool existed = std::filesystem::exists(options.path, ec);
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_PRIVATECACHE;
  if (options.create_if_missing) flags |= SQLITE_OPEN_CREATE;
  if (options.create_if_missing && !existed && !ec && options.path != ":memory:") {
    // SQLite would create the file with mode 0644 (less the umask). An empty file is an empty
    // database, so it is made here, owner-only from its creation. SQLite gives its journal, WAL and
    // shared-memory files the database file's mode. When this fails (no such directory, or the
    // file appeared meanwhile), SQLite's open below reports or handles it as before.
    if (auto created = create_private_file(options.path)) std::fclose(*created);
  }
  sqlite3* handle = nullptr;
  std::string file = options.path.string();
  int rc = sqlite3_open_v2(file.c_str(), &handle, flags, nullptr);
  if (rc != SQLITE_OK) {
    DbError e(handle != nullptr ? sqlite3_errmsg(handle) : sqlite3_errstr(rc));
    sqlite3_close_v2(handle);
    return std::unexpected(std::move(e));
  }
  std::unique_ptr<Connection> conn(new Connection(handle, options));
  sqlite3_extended_result_codes(handle, 1);
  if (!existed && std::filesystem::exists(options.path, ec)) {
    // The file holds password hashes and wrapped keys: owner only, also when it was not created
    // above. SQLite's journal files copy the database file's mode.
    std::filesystem::permissions(options.path,
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::replace, ec);
    if (ec) return std::unexpected(DbError(fmt::format("cannot restrict the database file's mode: {}", ec.message())));
  }
  if (options.busy_timeout.count() > 0) sqlite3_busy_handler(handle, &Connection::wait_while_busy, conn.get());
  if (auto r = conn->execute_script("PRAGMA foreign_keys = ON"); !r) return std::unexpected(r.error());
  // Opening does not read the file; this does, so a file that is not a database fails now.
  if (auto r = conn->execute_script("SELECT count(*) FROM sqlite_schema"); !r) return std::unexpected(r.error());
  return conn;
}

std::expected<Statement, DbError> Connection::prepare(std::string_view sql) {
  const auto cached = index_.find(sql);
  if (cached != index_.end() && !cached->second->in_use) {
    cached->second->in_use = true;
    --idle_;
    return Statement(this, *cached->second);
  }
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt, &tail);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return std::unexpected(DbError(sqlite3_errmsg(db_)));
  }
  if (stmt == nullptr) return std::unexpected(DbError("the SQL text holds no statement"));
  if (tail != nullptr && std::string_view(tail).find_first_not_of(" \t\r\n;") != std::string_view::npos) {
    sqlite3_finalize(stmt);
    return std::unexpected(DbError("the SQL text holds more than one statement"));
  }
  // A text already cached but checked out gets a statement of its own, finalized when it ends.
  if (options_.statement_cache == 0 || cached != index_.end()) return Statement(this, stmt, std::string(sql));
  cache_.push_front(detail::CachedStatement{std::string(sql), stmt, true});
  index_.emplace(cache_.front().sql, cache_.begin());
  return Statement(this, cache_.front());
}

void Connection::give_back(detail::CachedStatement* entry, sqlite3_stmt* stmt) {
  if (entry == nullptr) {
    sqlite3_finalize(stmt);
    return;
  }
  entry->in_use = false;
  ++idle_;
  cache_.splice(cache_.begin(), cache_, index_.find(entry->sql)->second);
  // Idle entries past the limit go, the least recently returned first.
  for (auto last = cache_.end(); idle_ > options_.statement_cache && last != cache_.begin();) {
    --last;
    if (last->in_use) continue;
    index_.erase(last->sql);
    sqlite3_finalize(last->stmt);
    last = cache_.erase(last);
    --idle_;
  }
}

std::expected<void, DbError> Connection::execute_cached(std::string_view sql) {
  auto st = prepare(sql);
  if (!st) return std::unexpected(std::move(st.error()));
  auto r = st->exec();
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

std::expected<void, DbError> Connection::execute_script(std::string_view sql) {
  std::string text(sql);
  auto started = std::chrono::steady_clock::now();
  char* err = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err);
  auto elapsed = std::chrono::steady_clock::now() - started;
  if (elapsed > options_.slow_statement) {
    log::warn(kLogTarget, "slow statement: execution time exceeded alert threshold",
              {log::text("db.statement", text),
               log::display("elapsed_ms",
                            std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()))});
  }
  if (log::enabled(log::Level::Debug, kLogTarget)) {
    log::debug(kLogTarget, "statement",
               {log::text("db.statement", text),
                log::display("elapsed_us", std::to_string(
                                               std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count()))});
  }
  if (rc != SQLITE_OK) {
    DbError e(err != nullptr ? std::string(err) : std::string(sqlite3_errmsg(db_)));
    sqlite3_free(err);
    return std::unexpected(std::move(e));
  }
  return {};
}

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

bool Connection::ping() {
  if (in_transaction()) {
    // A transaction left open by an earlier user must not leak into the next one.
    if (!execute_script("ROLLBACK")) return false;
  }
  auto st = prepare("SELECT 1");
  if (!st) return false;
  auto r = st->step();
  return r.has_value() && *r;
}

std::string Connection::last_error() const { return sqlite3_errmsg(db_); }

// ---- Transaction -----------------------------------------------------------------------------

std::expected<Transaction, DbError> Transaction::begin(Connection& conn, Mode mode) {
  auto r = conn.execute_script(mode == Mode::Immediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED");
  if (!r) return std::unexpected(std::move(r.error()));
  return Transaction(&conn);
}

Transaction::~Transaction() {
  if (conn_ != nullptr && conn_->in_transaction()) (void)conn_->execute_script("ROLLBACK");
}

std::expected<void, DbError> Transaction::commit() {
  Connection* conn = std::exchange(conn_, nullptr);
  if (conn == nullptr) return std::unexpected(DbError("transaction already finished"));
  auto r = conn->execute_script("COMMIT");
  if (!r) {
    if (conn->in_transaction()) (void)conn->execute_script("ROLLBACK");
    return std::unexpected(std::move(r.error()));
  }
  return {};
}

}  // namespace qm::db
