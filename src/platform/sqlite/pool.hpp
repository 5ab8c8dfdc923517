#pragma once
// The connection pool every part of the server shares.
//
// Usage from a coroutine (any executor of the runtime):
//
//   auto users = co_await pool->read([&](db::Connection& c) -> std::expected<std::vector<UserSummary>, db::DbError> {
//     auto st = c.prepare("SELECT id, username, is_master, active FROM users ORDER BY username");
//     if (!st) return std::unexpected(st.error());
//     return st->collect(decode_user_summary);
//   });
//
//   auto done = co_await pool->write([&](db::Connection& c) -> std::expected<void, db::DbError> {
//     auto st = c.prepare("UPDATE users SET active = ?1 WHERE id = ?2");
//     if (!st) return std::unexpected(st.error());
//     auto n = st->bind(1, active).bind(2, id).exec();
//     if (!n) return std::unexpected(n.error());
//     return {};
//   });
//
// Rules:
// - `fn` runs on the runtime's blocking pool with a pooled connection; it must not co_await, must not
//   keep the Connection or its Statements past its return, and must not touch AppState locks.
// - read(): no transaction (each statement autocommits). Use it only for statements that do not write.
// - read_transaction(): the same inside BEGIN DEFERRED, for several reads that must see one snapshot.
// - read_in_steps(): a long read (a listing, a page) as a series of short steps, each ending its own
//   transactions; the connection goes back to a waiting task once a slice (kReadSlice).
// - write(): passes the process-wide FIFO write gate, then runs `fn` inside BEGIN IMMEDIATE and commits
//   when fn returns a value. Writers queued behind the gate are committed together (group commit): the
//   task the gate passes to takes every write() queued behind it (up to kWriteGroupLimit) and runs
//   them in arrival order inside its one IMMEDIATE transaction, each in its own SAVEPOINT.
//   Batching window: when the last group held more than one write, the leader first waits, with its
//   connection in hand, until as many writes are queued as it expects (the last group's size plus
//   those queued when it took the gate, up to kWriteGroupLimit), but no longer than
//   kWriteWindowPercent of the last group's COMMIT time (at most kWriteWindowMax; both are
//   PoolOptions) from the moment it took the gate: the writers just answered come back into the
//   next commit instead of splitting into groups that take turns. After a group of one write, the
//   leader never waits. Chaining: when writers are queued as a group ends, the next group runs on
//   the same connection, on the blocking pool, without passing the gate or the connection on to
//   another task first; its batching window (the same sizing) is waited out on that thread. So
//   the next group neither queues for a connection behind readers nor waits for a task's wake-up. An error from fn (or an exception) rolls back that fn's savepoint only and
//   is that caller's answer. Every result is handed back only after the one COMMIT succeeded; when the
//   COMMIT or BEGIN fails, or SQLite ended the whole transaction after an error, every fn of the group
//   gets that error. So fn must leave the transaction itself alone (no BEGIN, COMMIT, ROLLBACK or
//   Transaction; balanced SAVEPOINT/RELEASE of its own are fine), and its result is only final once
//   write() returns. Every statement that writes goes through write() or the write gate, so writers
//   of this process never collide with each other.
// - What the gate holds, and when: a group's connection holds the file's write lock (RESERVED) from
//   its BEGIN IMMEDIATE to its COMMIT or ROLLBACK; readers go on meanwhile. On a rollback-journal
//   file it also holds the EXCLUSIVE lock, which keeps every reader out, during its COMMIT and, when
//   the group changes more pages than the connection's page cache holds (a vault-key rotation of
//   many versions, say), from SQLite's first spill of the cache to the file until the COMMIT, which
//   can be many seconds. On WAL a group never keeps readers out. A busy wait of this pool's other
//   connections that meets a lock while a group holds the write lock waits until the group ends
//   (Connection's write_lock_holder); the busy timeout (5 s) and its "database is locked" count
//   only for locks held by other processes (or by another pool on the same file).
// - Entering the gate (and every other entry here: read(), read_transaction(), acquire()) begins
//   the caller's blocking work (rt::begin_blocking_work): a chain that was cancelled before gets
//   rt::Cancelled and nothing runs; once in, the chain is no longer cancelled, so a write that
//   another task's group runs is never followed by a cut-off step of its caller.
// - Never call read()/write()/acquire() while holding a Lease or inside write(): with every connection
//   taken, the task would wait for itself.
// - Awaiting tasks run on single-threaded executors (the runtime's worker contexts, or a strand).
// - A waiting task is suspended, never blocking a thread. Connections are handed out in request order;
//   after the acquisition deadline (30 s) the error is "pool timed out while waiting for an open
//   connection". An acquisition slower than 2 s logs a WARN.
// - Errors are DbError; request code turns them into Internal with db_error_to_internal.
//
// Thread safety: every member function may be called from any thread or coroutine at once.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "platform/core/runtime.hpp"
#include "platform/sqlite/connection.hpp"
#include "platform/sqlite/db_error.hpp"

namespace qm::db {

inline constexpr std::string_view kPoolTimeoutText = "pool timed out while waiting for an open connection";

// The most write() closures one transaction of the write gate commits together.
inline constexpr std::size_t kWriteGroupLimit = 64;

// How long a read in steps (read_in_steps) keeps its connection while another task waits for one:
// a few steps of a listing or the token page (0.3-0.6 ms each). A waiting request gets one of
// the pool's connections within this of its turn, and a long read asks for a connection once a
// slice, not once a step.
inline constexpr std::chrono::microseconds kReadSlice{1000};

// How long a read in steps that gave its connection back after a slice waits for the pool's queue
// to empty before it asks for a connection again like any other request: it lets the requests
// queued meanwhile go first, and takes a connection as one comes free with nobody waiting.
inline constexpr std::chrono::milliseconds kReadYieldMax{2};

// The batching window of the write gate (see write()): a group's leader waits for the writers it
// expects for this share (in percent) of the last group's COMMIT time, and never longer than
// kWriteWindowMax.
inline constexpr int kWriteWindowPercent = 50;
inline constexpr std::chrono::microseconds kWriteWindowMax{4000};

struct PoolOptions {
  std::filesystem::path path;                           // the database file
  bool create_if_missing = true;                        // a new file is created with mode 0600
  std::size_t max_connections = 5;
  std::chrono::milliseconds acquire_timeout{30000};  // deadline of one acquisition
  std::chrono::milliseconds busy_timeout{5000};      // per connection, for other processes' locks
  std::chrono::milliseconds idle_timeout{600000};    // an idle connection is closed after this
  std::chrono::milliseconds max_lifetime{1800000};   // a connection older than this is not reused
  std::chrono::milliseconds slow_acquire{2000};      // WARN threshold of one acquisition
  std::chrono::milliseconds slow_statement{1000};    // WARN threshold of one statement
  std::size_t statement_cache = 100;                 // prepared statements per connection
  bool test_before_use = true;                       // ping an idle connection before handing it out
  int write_window_percent = kWriteWindowPercent;    // the batching window's share of the last COMMIT
  std::chrono::microseconds write_window_max = kWriteWindowMax;  // and its bound
};

struct PoolStats {
  std::size_t size = 0;        // open connections (in use + idle)
  std::size_t idle = 0;        // idle connections
  std::size_t waiting = 0;     // tasks waiting for a connection
  std::size_t writers_waiting = 0;  // tasks queued at the write gate, not yet taken by a group
  bool window_open = false;    // a group's leader waits in its batching window
  std::uint64_t opened = 0;    // connections opened since the pool was created
  std::uint64_t closed = 0;    // connections closed since the pool was created
};

class Pool;

// One acquired connection; returned to the pool when destroyed or released. Move-only.
class Lease {
 public:
  Lease() = default;
  Lease(Lease&& other) noexcept
      : pool_(std::move(other.pool_)),
        conn_(std::move(other.conn_)),
        untested_(std::exchange(other.untested_, false)) {}
  Lease& operator=(Lease&& other) noexcept;
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease() { release(); }

  Connection& connection() { return *conn_; }
  Connection* operator->() { return conn_.get(); }
  // Gives the connection back now (idempotent). Safe on any thread; makes no SQLite call.
  void release();

 private:
  friend class Pool;
  Lease(std::shared_ptr<Pool> pool, std::unique_ptr<Connection> conn)
      : pool_(std::move(pool)), conn_(std::move(conn)) {}
  std::shared_ptr<Pool> pool_;
  std::unique_ptr<Connection> conn_;
  bool untested_ = false;  // an idle connection whose test before use is still due (Pool::ready)
};

// A place in the process-wide write gate; leaving it (destruction) admits the next writer.
class WriteTicket {
 public:
  WriteTicket() = default;
  WriteTicket(WriteTicket&& other) noexcept : pool_(std::move(other.pool_)) {}
  WriteTicket& operator=(WriteTicket&&) = delete;
  WriteTicket(const WriteTicket&) = delete;
  ~WriteTicket();

 private:
  friend class Pool;
  explicit WriteTicket(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}
  // Leaves the gate now (idempotent). Safe on any thread.
  void release();
  // Whether this ticket holds the gate (a write() served by another task's group holds none).
  bool holds() const { return pool_ != nullptr; }
  std::shared_ptr<Pool> pool_;
};

namespace detail {

inline std::optional<DbError> as_db_error(const DbError& e) {
  return e;
}
template <class... T>
std::optional<DbError> as_db_error(const std::variant<T...>& v) {
  if constexpr ((std::is_same_v<T, DbError> || ...)) {
    if (const auto* e = std::get_if<DbError>(&v)) return *e;
  }
  return std::nullopt;
}
template <class E>
std::optional<DbError> as_db_error(const E&) {
  return std::nullopt;
}

// One write() closure, type-erased, as the write gate queues and runs it. Owned by the waiting task
// and, while queued or running, by the gate too.
class WriteJob {
 public:
  virtual ~WriteJob() = default;
  // Runs the closure on `conn` (inside its savepoint); true when it returned a value.
  virtual bool run(Connection& conn) = 0;
  // The closure's error when it is a database error, after run() returned false.
  virtual std::optional<DbError> db_error() const = 0;
  // The group did not commit: the caller's answer becomes `error` (an exception stays).
  virtual void fail(const DbError& error) = 0;
  std::exception_ptr failure;  // thrown by the closure; rethrown in its caller
};

template <class F, class R>
class TypedWriteJob final : public WriteJob {
 public:
  explicit TypedWriteJob(F fn) : fn_(std::move(fn)) {}
  bool run(Connection& conn) override {
    result_.emplace(fn_(conn));
    return result_->has_value();
  }
  std::optional<DbError> db_error() const override { return as_db_error(result_->error()); }
  void fail(const DbError& error) override { result_.emplace(std::unexpected(error)); }
  // The caller's answer, once the group has finished.
  R take() {
    if (failure) std::rethrow_exception(failure);
    return std::move(*result_);
  }

 private:
  F fn_;
  std::optional<R> result_;
};

}  // namespace detail

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  // Creates the pool, opens one connection at once (counting against the acquisition deadline) and
  // returns it to the pool. Starts a background task, on the caller's executor, that closes
  // connections past the idle or lifetime limit. Errors: the connection's open error.
  static boost::asio::awaitable<std::expected<std::shared_ptr<Pool>, DbError>> open(PoolOptions options);

  // Acquires a connection: an idle one (oldest release first, tested before use, one past its lifetime
  // closed), else a new one while fewer than max_connections exist, else waits in arrival order.
  // Errors: kPoolTimeoutText after the deadline; a new connection's open error.
  boost::asio::awaitable<std::expected<Lease, DbError>> acquire();

  // Waits (in arrival order, without a deadline) for the write gate.
  boost::asio::awaitable<WriteTicket> enter_write_gate();

  template <class F>
  using FnResult = std::invoke_result_t<F&, Connection&>;

  template <class F>
  boost::asio::awaitable<FnResult<F>> read(F fn) {
    co_return co_await with_connection<FnResult<F>>([&](Connection& c) { return fn(c); });
  }

  template <class F>
  boost::asio::awaitable<FnResult<F>> read_transaction(F fn) {
    co_return co_await with_connection<FnResult<F>>(
        [&](Connection& c) { return in_transaction(c, Transaction::Mode::Deferred, fn); });
  }

  // A long read in steps: runs `step(conn)` (returning std::expected<bool, DbError>: true while
  // there is more to read) on the blocking pool, again and again, until it gives false or an error,
  // which is the answer. Each step must end the transactions it begins, so that the file is let go
  // between steps. Each step is a piece of blocking work of its own, and between two steps the task
  // goes back to its executor: a long read takes turns with the other work there instead of
  // running through. The steps keep one connection while no other task waits for one; once they
  // have held it for kReadSlice and a task waits, it goes back to the pool, and the read asks for
  // one again only once nobody waits (acquire_for_slice): the short requests go first.
  template <class F>
  boost::asio::awaitable<std::expected<void, DbError>> read_in_steps(F step) {
    co_await rt::begin_blocking_work();
    for (bool more = true, first = true; more; first = false) {
      auto lease = co_await acquire_for_slice(first);
      if (!lease) co_return std::unexpected(std::move(lease.error()));
      const auto began = std::chrono::steady_clock::now();
      std::optional<DbError> failed;
      bool held = true;
      while (more && held && !failed) {
        co_await rt::run_blocking_to_end([&] {
          if (!ready(*lease)) {  // closed: the next round takes another connection
            held = false;
            return;
          }
          std::expected<bool, DbError> stepped = step(lease->connection());
          if (!stepped) {
            failed = std::move(stepped.error());
          } else {
            more = *stepped;
          }
          if (failed || !more || slice_over(began)) {
            lease->release();
            held = false;
          } else {
            notify_locks_released();  // a commit waiting for the file goes first
          }
        });
      }
      if (failed) co_return std::unexpected(std::move(*failed));
    }
    co_return std::expected<void, DbError>{};
  }

  template <class F>
  boost::asio::awaitable<FnResult<F>> write(F fn) {
    // Entering the gate begins the caller's blocking work: another task's group may run `fn`, and
    // this task comes back without a blocking step of its own.
    co_await rt::begin_blocking_work();
    auto job = std::make_shared<detail::TypedWriteJob<F, FnResult<F>>>(std::move(fn));
    WriteTicket ticket = co_await join_write_group(job);
    if (ticket.holds()) {
      // This task leads the next group; with no connection it fails alone, and the gate passes on
      // (the ticket's destructor) to the writers still queued.
      const WriteWindow window = open_write_window();
      for (bool ran = false; !ran;) {
        auto lease = co_await acquire_untested();
        if (!lease) co_return std::unexpected(std::move(lease.error()));
        co_await wait_write_window(window);
        co_await rt::run_blocking_to_end([&] {
          if (!ready(*lease)) return;
          run_write_group(*lease, ticket, job);
          ran = true;
        });
      }
    }
    co_return job->take();
  }

  // Runs fn inside a transaction of `mode` on `conn`, committing when it returns a value.
  template <class F>
  static FnResult<F> in_transaction(Connection& conn, Transaction::Mode mode, F& fn) {
    auto tx = Transaction::begin(conn, mode);
    if (!tx) return std::unexpected(std::move(tx.error()));
    auto result = fn(conn);
    if (!result) return result;  // tx rolls back
    if (auto c = tx->commit(); !c) return std::unexpected(std::move(c.error()));
    return result;
  }

  // Closes the idle connections past the idle or lifetime limit now; the background task calls it.
  boost::asio::awaitable<void> reap();

  PoolStats stats() const;
  const PoolOptions& options() const { return options_; }

  struct State;                        // internal
  explicit Pool(PoolOptions options);  // use open()
  ~Pool();

 private:
  friend class Lease;
  friend class WriteTicket;
  void give_back(std::unique_ptr<Connection> conn);
  void leave_write_gate();
  // acquire(), except that an idle connection is handed out with its test before use still due: the
  // caller runs ready() on the blocking pool first thing in its own work, saving a round trip there.
  boost::asio::awaitable<std::expected<Lease, DbError>> acquire_untested();
  // acquire_untested() for a slice of a read in steps. The first slice asks like any other
  // request. A later one, while other tasks wait for a connection, first waits until one comes
  // free with nobody else waiting, or for kReadYieldMax, and only then asks.
  boost::asio::awaitable<std::expected<Lease, DbError>> acquire_for_slice(bool first);
  boost::asio::awaitable<std::expected<Lease, DbError>> acquire_connection(bool test);
  // On the blocking pool: runs the due test of the lease's connection. False when it failed: the
  // connection is then closed and its slot freed, and the lease is empty.
  bool ready(Lease& lease);
  // Whether a read in steps that took its connection at `began` is to give it back now: it has held
  // it for kReadSlice, and a task waits for one.
  bool slice_over(std::chrono::steady_clock::time_point began) const;
  // On the blocking pool: whether `conn` may be handed out (within its lifetime, and answering the
  // test before use when that is on).
  bool usable(Connection& conn) const;
  // Runs body(Connection&) on the blocking pool with a connection of the pool, tested in the same
  // round trip; a connection that fails its test is replaced.
  template <class R, class Body>
  boost::asio::awaitable<R> with_connection(Body body) {
    co_await rt::begin_blocking_work();
    for (;;) {
      auto lease = co_await acquire_untested();
      if (!lease) co_return std::unexpected(std::move(lease.error()));
      std::optional<R> result;
      co_await rt::run_blocking_to_end([&] {
        if (!ready(*lease)) return;
        result.emplace(body(lease->connection()));
        lease->release();
      });
      if (result) co_return std::move(*result);
    }
  }
  // A leader's batching window: until `deadline`, or until `target` writes (its own included) are
  // in the group; target 0 when it does not wait at all.
  struct WriteWindow {
    std::chrono::steady_clock::time_point deadline;
    std::size_t target = 0;
  };
  // Called by the leader as it takes the gate.
  WriteWindow open_write_window() const;
  // Waits out the window (at once when it is closed or already full).
  boost::asio::awaitable<void> wait_write_window(const WriteWindow& window);
  // Queues `job` at the write gate and waits: a ticket that holds the gate when this task is to lead
  // the next group, an empty one when another task's group has already finished `job`. Without a
  // job (enter_write_gate), the entry is never taken into a group and only waits for the gate.
  boost::asio::awaitable<WriteTicket> join_write_group(std::shared_ptr<detail::WriteJob> job);
  // On the blocking pool: takes the queued jobs behind `own`, runs the group on the lease's
  // connection and hands every other job its result. Then, when writers are queued, hands the lease
  // and the ticket on to run_chained_groups, as the blocking pool's next piece of work; else gives
  // the connection back and leaves the gate.
  void run_write_group(Lease& lease, WriteTicket& ticket, const std::shared_ptr<detail::WriteJob>& own);
  // On the blocking pool, holding the gate and a connection: group after group while writers are
  // queued, each after its batching window (waited on this thread), then leaves the gate.
  void run_chained_groups(Lease& lease, WriteTicket& ticket);
  // Whether the writer at the head of the gate's queue is to join a group chained on `lease` (the
  // connection is still within its lifetime, and the head is a write, not enter_write_gate).
  bool chain_next_group(Lease& lease);
  // Takes the queued jobs behind `own` (may be null), at most kWriteGroupLimit in all, runs them as
  // one group on the lease's connection and hands every taken job its result.
  void run_group(Lease& lease, detail::WriteJob* own);

  PoolOptions options_;
  std::unique_ptr<State> state_;
};

}  // namespace qm::db
