#pragma once
// RAII access to one SQLite connection: Connection, Statement and Transaction.
//
// Threading: a Connection and its Statements are used by one thread at a time (the pool hands a
// connection to exactly one task, and every call here runs on the runtime's blocking pool, never on an
// I/O thread). Nothing here is internally locked.
//
// Every SQL text passed in is fixed text; values are bound by position, never spliced into the text.
// Errors are DbError values whose message is the display text (SQLite's own message for library
// failures, e.g. "database is locked", "UNIQUE constraint failed: users.username").
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "platform/sqlite/db_error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace qm::db {

using Bytes = std::vector<std::uint8_t>;

// One column value with its storage class (NULL, INTEGER, REAL, TEXT as its stored bytes, BLOB),
// for carrying a value read by one statement into another's binding unchanged, such as the key
// of a keyset cursor compared under the column's own type order.
using Value = std::variant<std::nullptr_t, std::int64_t, double, std::string, Bytes>;

// The log target of every event of the access layer (statement log, slow statements, pool warnings).
inline constexpr std::string_view kLogTarget = "quillmere::db";

// Which connection of this process holds a file's write lock for a pool's write gate: the pool's
// group sets the connection's id once its BEGIN IMMEDIATE has succeeded and sets 0 when its
// transaction has ended (both with a release store). Shared by the connections of one pool.
struct WriteLockHolder {
  std::atomic<std::uint64_t> connection{0};
};

struct ConnectionOptions {
  std::filesystem::path path;                           // the database file
  bool create_if_missing = true;                        // a new file is created with mode 0600
  std::chrono::milliseconds busy_timeout{5000};         // wait for another process's write lock
  // When set: a busy wait that meets a lock while another connection holds the write lock here
  // waits until that write ends, and only then counts busy_timeout (Connection::wait_while_busy).
  std::shared_ptr<const WriteLockHolder> write_lock_holder;
  std::size_t statement_cache = 100;                    // prepared statements kept per connection
  std::chrono::milliseconds slow_statement{1000};       // WARN when one statement runs longer
};

class Connection;

// A prepared statement borrowed from its connection's cache. Returned to the cache (reset, bindings
// cleared) when destroyed. Must not outlive its Connection. Move-only.
//
// Binding: positions start at 1. A failed bind is remembered and reported by the next step()/exec(),
// so binds can be chained: `st.bind(1, id).bind(2, name); auto r = st.exec();`.
// Reading: the getters read the current row (after step() returned true) by column NAME. Each checks
// the value's storage class first and never lets SQLite convert it:
//   int64 / opt_int64: INTEGER           text / opt_text: TEXT (valid UTF-8)
//   blob / opt_blob:   BLOB or TEXT      boolean: INTEGER (0 false, anything else true)
//   real:              FLOAT
// NULL gives the absent value for the opt_ getters and the empty/zero value for the others.
// A missing column or a wrong storage class is a DbError naming the column.
namespace detail {
// One prepared statement of a connection's cache, idle or checked out by a Statement.
struct CachedStatement {
  std::string sql;
  sqlite3_stmt* stmt = nullptr;
  bool in_use = false;
};
}  // namespace detail

class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
  Statement& bind(int index, bool value) { return bind(index, static_cast<std::int64_t>(value ? 1 : 0)); }
  Statement& bind(int index, double value);
  Statement& bind(int index, std::string_view text);  // copied by SQLite
  Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  // An empty span is bound as a zero-length blob, never as NULL.
  Statement& bind(int index, std::span<const std::uint8_t> blob);
  Statement& bind(int index, const Bytes& blob) { return bind(index, std::span<const std::uint8_t>(blob)); }
  Statement& bind(int index, std::nullptr_t);
  // Binds the value with its own storage class.
  Statement& bind(int index, const Value& value);
  template <class T>
  Statement& bind(int index, const std::optional<T>& value) {
    if (value) return bind(index, *value);
    return bind(index, nullptr);
  }

  // Advances: true when a row is available, false when the statement has finished.
  // Errors: a remembered bind error, or SQLite's error (the statement is then reset).
  std::expected<bool, DbError> step();
  // Runs the statement to completion, discarding rows; returns the number of rows it changed.
  std::expected<std::int64_t, DbError> exec();
  // Resets to run again with the current bindings (done automatically after completion or error).
  void reset();

  std::expected<std::int64_t, DbError> int64(std::string_view column) const;
  std::expected<std::optional<std::int64_t>, DbError> opt_int64(std::string_view column) const;
  std::expected<double, DbError> real(std::string_view column) const;
  std::expected<std::string, DbError> text(std::string_view column) const;
  std::expected<std::optional<std::string>, DbError> opt_text(std::string_view column) const;
  std::expected<Bytes, DbError> blob(std::string_view column) const;
  std::expected<std::optional<Bytes>, DbError> opt_blob(std::string_view column) const;
  std::expected<bool, DbError> boolean(std::string_view column) const;
  // Whether the column holds NULL (error only when the column is missing).
  std::expected<bool, DbError> is_null(std::string_view column) const;
  // The column's value as stored, whatever its storage class (error only when it is missing);
  // text is taken as its bytes, unchecked.
  std::expected<Value, DbError> value(std::string_view column) const;

  // Steps through every row, decoding each with `decode(const Statement&) -> expected<T, DbError>`.
  // The first error stops and is returned: no partial list.
  template <class F>
  auto collect(F decode) -> std::expected<std::vector<typename std::invoke_result_t<F&, const Statement&>::value_type>, DbError> {
    using T = typename std::invoke_result_t<F&, const Statement&>::value_type;
    std::vector<T> out;
    for (;;) {
      auto more = step();
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) return out;
      auto row = decode(*this);
      if (!row) {
        reset();
        return std::unexpected(std::move(row.error()));
      }
      out.push_back(std::move(*row));
    }
  }
  // The first row decoded, or none when there is no row. The statement is reset afterwards.
  template <class F>
  auto first(F decode) -> std::expected<std::optional<typename std::invoke_result_t<F&, const Statement&>::value_type>, DbError> {
    using T = typename std::invoke_result_t<F&, const Statement&>::value_type;
    auto more = step();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return std::optional<T>{};
    auto row = decode(*this);
    reset();
    if (!row) return std::unexpected(std::move(row.error()));
    return std::optional<T>(std::move(*row));
  }

  const std::string& sql() const { return entry_ != nullptr ? entry_->sql : sql_; }

 private:
  friend class Connection;
  Statement(Connection* conn, sqlite3_stmt* stmt, std::string sql);  // not cached: finalized at the end
  Statement(Connection* conn, detail::CachedStatement& entry);      // checked out of the cache
  std::expected<int, DbError> column_index(std::string_view column) const;
  void note_bind(int rc);
  void finish_timing();

  Connection* conn_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  detail::CachedStatement* entry_ = nullptr;  // the cache entry, or null for a statement of its own
  std::string sql_;                           // the text of a statement of its own
  std::optional<DbError> bind_error_;
  std::optional<std::chrono::steady_clock::time_point> started_;
  mutable int next_column_ = 0;  // where column_index's next search begins
};

// One open database connection. Move-only through unique_ptr.
class Connection {
 public:
  // Opens (creating when missing and allowed, mode 0600 from creation), sets the busy timeout,
  // enables foreign keys and reads the schema once, so a file that is not a database fails here.
  // Journal mode, synchronous mode and the other file settings are left as the file has them.
  // Errors: SQLite's message, e.g. "unable to open database file", "file is not a database".
  static std::expected<std::unique_ptr<Connection>, DbError> open(const ConnectionOptions& options);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // A statement for fixed SQL text, from the cache when it was prepared before. The text must hold
  // exactly one statement. Errors: SQLite's preparation message.
  std::expected<Statement, DbError> prepare(std::string_view sql);
  // Runs fixed SQL text that may hold several statements and binds nothing (scripts, BEGIN, PRAGMA).
  std::expected<void, DbError> execute_script(std::string_view sql);
  // Runs one fixed statement that binds nothing and returns no rows through the statement cache
  // (prepare, then exec): for statements run on every write, such as savepoint steps, which
  // execute_script would parse again each time. The same statement log as any prepared statement.
  std::expected<void, DbError> execute_cached(std::string_view sql);

  std::int64_t last_insert_rowid() const;
  // True while a transaction is open on this connection.
  bool in_transaction() const;
  // A cheap liveness check (test before use). False when the connection cannot run a statement.
  bool ping();

  std::chrono::steady_clock::time_point opened_at() const { return opened_at_; }
  // Marks the connection as not to be handed out again: the pool closes it instead. For work that
  // leaves the connection dearer to use than a new one.
  void retire() { retired_ = true; }
  bool retired() const { return retired_; }
  std::uint64_t id() const { return id_; }  // unique per process, for tests and logs

  // SQLite's current error message for this connection (for adapters in this layer).
  std::string last_error() const;

 private:
  friend class Statement;
  explicit Connection(sqlite3* handle, const ConnectionOptions& options);
  // A Statement ends: its cache entry becomes idle (the most recent), or a statement of its own is
  // finalized.
  void give_back(detail::CachedStatement* entry, sqlite3_stmt* stmt);
  // The busy handler: waits with short, growing pauses until the busy timeout has passed, the time
  // while another connection of write_lock_holder writes not counted.
  static int wait_while_busy(void* self, int attempt);
  // Whether another connection of write_lock_holder holds the write lock now.
  bool meets_own_write() const;

  sqlite3* db_ = nullptr;
  ConnectionOptions options_;
  std::chrono::steady_clock::time_point opened_at_;
  std::uint64_t id_ = 0;
  bool retired_ = false;
  std::chrono::steady_clock::time_point busy_since_;  // the start of the current busy wait
  // LRU statement cache: most recently returned at the front; at most statement_cache idle entries
  // (checked-out ones are never evicted). A statement is checked out and given back by flagging
  // its entry, so a cache hit allocates nothing. The index's keys view the entries' own texts.
  std::list<detail::CachedStatement> cache_;
  std::unordered_map<std::string_view, std::list<detail::CachedStatement>::iterator> index_;
  std::size_t idle_ = 0;  // entries of cache_ not checked out
};

// Tells the busy waits of this process's connections that a connection of it may have let go of its
// locks (one going back to its pool holds none), so that they try again at once. Any thread.
void notify_locks_released();

// A transaction on one connection: rolled back when destroyed without commit().
class Transaction {
 public:
  enum class Mode { Deferred, Immediate };
  // BEGIN DEFERRED or BEGIN IMMEDIATE. Transactions that write use Immediate, so the write lock is
  // taken (waiting up to the busy timeout) before anything is read, and never fails with an
  // immediate SQLITE_BUSY on a read-to-write upgrade.
  static std::expected<Transaction, DbError> begin(Connection& conn, Mode mode);
  Transaction(Transaction&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();
  // COMMIT. On failure the transaction is rolled back and the error returned.
  std::expected<void, DbError> commit();

 private:
  explicit Transaction(Connection* conn) : conn_(conn) {}
  Connection* conn_ = nullptr;
};

}  // namespace qm::db
