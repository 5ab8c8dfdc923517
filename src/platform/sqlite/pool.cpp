#include "platform/sqlite/pool.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

#include "platform/core/log.hpp"
#include "platform/core/wipe.hpp"

namespace qm::db {
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// A task suspended until it is served. The server sets `granted` under the pool's mutex and then
// moves the timer's expiry to the past on the waiter's own executor: that wakes a pending wait, and a
// wait that has not begun yet completes at once. The waiter re-checks `granted` under the mutex, so a
// grant that races with the deadline is never lost.
struct Waiter {
  explicit Waiter(const asio::any_io_executor& ex, Clock::time_point deadline) : timer(ex, deadline) {}
  asio::steady_timer timer;
  bool granted = false;
  std::unique_ptr<Connection> conn;  // null with granted: a free slot, open a new connection
};

void wake(const std::shared_ptr<Waiter>& w) {
  asio::post(w->timer.get_executor(), [w] { w->timer.expires_at(Clock::time_point::min()); });
}

// A task at the write gate: with a job from write(), or without one from enter_write_gate(). Woken
// (like Waiter) when the gate passes to it, and, for a job that another task's group took, when
// that group has finished.
struct GateWaiter {
  enum class Stage { Queued, Leading, Claimed, Done };
  GateWaiter(const asio::any_io_executor& ex, std::shared_ptr<detail::WriteJob> j)
      : timer(ex, Clock::time_point::max()), job(std::move(j)) {}
  asio::steady_timer timer;
  Stage stage = Stage::Queued;
  std::shared_ptr<detail::WriteJob> job;
};

void wake(const std::shared_ptr<GateWaiter>& w) {
  asio::post(w->timer.get_executor(), [w] { w->timer.expires_at(Clock::time_point::min()); });
}

// The savepoint around each closure of a group; a closure's own savepoints nest inside it.
constexpr std::string_view kSavepointSql = "SAVEPOINT quillmere_write";
constexpr std::string_view kRollbackToSql = "ROLLBACK TO quillmere_write";
constexpr std::string_view kReleaseSql = "RELEASE quillmere_write";
constexpr std::string_view kTransactionEndedText = "the write transaction ended before its commit";

// Runs one closure; an exception becomes the job's failure. True when it returned a value.
bool run_job(detail::WriteJob& job, Connection& c) {
  try {
    return job.run(c);
  } catch (...) {
    job.failure = std::current_exception();
    return false;
  }
}

// Whether a connection may serve another request: it is within its lifetime and was not retired.
bool may_serve_again(const Connection& conn, const PoolOptions& options) {
  return !conn.retired() && Clock::now() - conn.opened_at() < options.max_lifetime;
}

// Runs the group in one IMMEDIATE transaction. A lone closure runs as a plain transaction; several
// run each in a savepoint, a failing one rolled back to it. Returns the error that fails the whole
// group (BEGIN, a savepoint step or COMMIT failed, or SQLite ended the transaction itself), if any;
// the transaction is then rolled back.
// While the transaction is open, `holder` names `c`: the pool's other connections then wait out the
// locks they meet instead of giving up after their busy timeout.
// `commit_time` is set to the duration of the COMMIT (zero when there was none): the sync of the
// file, which sizes the next group's batching window.
std::optional<DbError> run_group_transaction(Connection& c, const std::vector<detail::WriteJob*>& jobs,
                                             WriteLockHolder& holder, Clock::duration& commit_time) {
  commit_time = {};
  if (auto begun = c.execute_script("BEGIN IMMEDIATE"); !begun) return std::move(begun.error());
  holder.connection.store(c.id(), std::memory_order_release);
  const bool savepoints = jobs.size() > 1;
  std::optional<DbError> error;
  bool commit = true;
  for (detail::WriteJob* job : jobs) {
    if (savepoints) {
      if (auto sp = c.execute_cached(kSavepointSql); !sp) {
        error = std::move(sp.error());
        break;
      }
    }
    const bool ok = run_job(*job, c);
    if (!savepoints && !ok) {
      commit = false;  // a lone closure that failed: roll back and keep its own answer, as ever
      break;
    }
    if (!c.in_transaction()) {
      // SQLite rolled everything back (disk full, I/O error, ...): nothing of the group stays.
      std::optional<DbError> own = ok || job->failure ? std::nullopt : job->db_error();
      error = own ? std::move(*own) : DbError(ok ? std::string(kTransactionEndedText) : c.last_error());
      break;
    }
    if (!savepoints) break;
    if (!ok) {
      if (auto rb = c.execute_cached(kRollbackToSql); !rb) {
        error = std::move(rb.error());
        break;
      }
    }
    if (auto rel = c.execute_cached(kReleaseSql); !rel) {
      error = std::move(rel.error());
      break;
    }
  }
  if (!error && commit) {
    const auto started = Clock::now();
    if (auto done = c.execute_script("COMMIT"); !done) error = std::move(done.error());
    commit_time = Clock::now() - started;
  }
  if (c.in_transaction()) (void)c.execute_script("ROLLBACK");
  holder.connection.store(0, std::memory_order_release);
  return error;
}

ConnectionOptions connection_options(const PoolOptions& o, std::shared_ptr<const WriteLockHolder> holder) {
  ConnectionOptions c;
  c.write_lock_holder = std::move(holder);
  c.path = o.path;
  c.create_if_missing = o.create_if_missing;
  c.busy_timeout = o.busy_timeout;
  c.statement_cache = o.statement_cache;
  c.slow_statement = o.slow_statement;
  return c;
}

}  // namespace

struct Pool::State {
  struct Idle {
    std::unique_ptr<Connection> conn;
    Clock::time_point since;
  };
  mutable std::mutex mu;
  std::deque<Idle> idle;                          // oldest release first
  std::size_t size = 0;                           // open connections plus slots being opened
  std::deque<std::shared_ptr<Waiter>> waiters;    // arrival order
  // Reads in steps between two slices, waiting for a connection to come free while `waiters` is
  // empty (acquire_for_slice), in arrival order.
  std::deque<std::shared_ptr<Waiter>> yielded;
  std::uint64_t opened = 0;
  std::uint64_t closed = 0;
  bool gate_busy = false;
  std::deque<std::shared_ptr<GateWaiter>> gate_waiters;  // arrival order
  // The batching window: the size and COMMIT time of the last group, and the leader waiting in its
  // window (woken once window_target writes are in its group).
  std::size_t last_group = 0;
  Clock::duration last_commit{};
  std::shared_ptr<Waiter> window;
  std::size_t window_target = 0;
  // A chained group waiting in its window on its blocking thread: woken through `chain_cv` once
  // chain_target writers are queued (0 when none waits).
  std::condition_variable chain_cv;
  std::size_t chain_target = 0;
  // The connection whose group holds the write lock (set and read without `mu`).
  std::shared_ptr<WriteLockHolder> write_lock = std::make_shared<WriteLockHolder>();

  // A slot became free (a connection closed or failed to open). Hands it to the first waiter, which
  // then opens a connection of its own. Call with `mu` held.
  void slot_freed_locked() {
    --size;
    if (!waiters.empty()) {
      auto w = waiters.front();
      waiters.pop_front();
      ++size;
      w->granted = true;
      wake(w);
    }
  }
};

Pool::Pool(PoolOptions options) : options_(std::move(options)), state_(std::make_unique<State>()) {}

Pool::~Pool() = default;

Lease& Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    release();
    pool_ = std::move(other.pool_);
    conn_ = std::move(other.conn_);
    untested_ = std::exchange(other.untested_, false);
  }
  return *this;
}

void Lease::release() {
  if (conn_ && pool_) pool_->give_back(std::move(conn_));
  conn_.reset();
  untested_ = false;
  pool_.reset();
}

WriteTicket::~WriteTicket() {
  release();
}

void WriteTicket::release() {
  if (auto pool = std::move(pool_)) pool->leave_write_gate();
}

void Pool::give_back(std::unique_ptr<Connection> conn) {
  notify_locks_released();  // a connection back in the pool holds no lock of the file
  std::lock_guard lock(state_->mu);
  auto& q = !state_->waiters.empty() ? state_->waiters : state_->yielded;
  if (!q.empty()) {
    auto w = q.front();
    q.pop_front();
    w->granted = true;
    w->conn = std::move(conn);
    wake(w);
    return;
  }
  state_->idle.push_back({std::move(conn), Clock::now()});
}

void Pool::leave_write_gate() {
  std::lock_guard lock(state_->mu);
  if (!state_->gate_waiters.empty()) {
    auto w = state_->gate_waiters.front();
    state_->gate_waiters.pop_front();
    w->stage = GateWaiter::Stage::Leading;  // the gate passes straight to it and stays busy
    wake(w);
    return;
  }
  state_->gate_busy = false;
}

asio::awaitable<WriteTicket> Pool::join_write_group(std::shared_ptr<detail::WriteJob> job) {
  auto self = shared_from_this();
  auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<GateWaiter> w;
  {
    std::lock_guard lock(state_->mu);
    if (!state_->gate_busy && state_->gate_waiters.empty()) {
      state_->gate_busy = true;
    } else {
      w = std::make_shared<GateWaiter>(ex, std::move(job));
      state_->gate_waiters.push_back(w);
      if (state_->window && state_->gate_waiters.size() + 1 >= state_->window_target) {
        wake(state_->window);  // the leader's group is as full as it expected
        state_->window.reset();
      }
      if (state_->chain_target != 0 && state_->gate_waiters.size() >= state_->chain_target) {
        state_->chain_target = 0;  // the chained group is as full as it expected
        state_->chain_cv.notify_one();
      }
    }
  }
  if (!w) co_return WriteTicket(self);
  // Once queued, the task waits for its turn or its answer whatever happens to it meanwhile: another
  // task's group may be running its closure, which refers to this task's frame.
  const bool throw_if_cancelled = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  GateWaiter::Stage stage = GateWaiter::Stage::Queued;
  while (stage == GateWaiter::Stage::Queued || stage == GateWaiter::Stage::Claimed) {
    co_await w->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    std::lock_guard lock(state_->mu);
    stage = w->stage;
  }
  co_await asio::this_coro::throw_if_cancelled(throw_if_cancelled);
  if (stage == GateWaiter::Stage::Leading) co_return WriteTicket(self);
  co_return WriteTicket();
}

void Pool::run_write_group(Lease& lease, WriteTicket& ticket, const std::shared_ptr<detail::WriteJob>& own) {
  // The queued closures are taken here, on the blocking pool, once this task's own work has begun: a
  // task that never got this far left them queued for the next writer.
  run_group(lease, own.get());
  if (!chain_next_group(lease)) {
    lease.release();
    ticket.release();
    return;
  }
  // Writers queued meanwhile: the next group runs on this connection, with the gate still held, as
  // the next piece of this thread's work, after this task's own answer has been handed back.
  asio::defer(rt::blocking_pool(), [self = shared_from_this(), lease = std::move(lease),
                                    ticket = std::move(ticket)]() mutable {
    try {
      self->run_chained_groups(lease, ticket);
    } catch (...) {
      // Out of memory before a group took its writers: the lease and the ticket go back as this
      // handler unwinds, and the writers still queued get the gate.
    }
  });
}

void Pool::run_chained_groups(Lease& lease, WriteTicket& ticket) {
  do {
    const WriteWindow window = open_write_window();
    {
      std::unique_lock lock(state_->mu);
      if (window.target != 0 && state_->gate_waiters.size() < window.target) {
        state_->chain_target = window.target;
        state_->chain_cv.wait_until(lock, window.deadline,
                                    [&] { return state_->gate_waiters.size() >= window.target; });
        state_->chain_target = 0;
      }
    }
    run_group(lease, nullptr);
    scrub_stack();  // the group's locals (the values it decrypted) go with it
  } while (chain_next_group(lease));
  lease.release();
  ticket.release();
}

bool Pool::chain_next_group(Lease& lease) {
  if (!may_serve_again(lease.connection(), options_)) return false;
  std::lock_guard lock(state_->mu);
  return !state_->gate_waiters.empty() && state_->gate_waiters.front()->job != nullptr;
}

void Pool::run_group(Lease& lease, detail::WriteJob* own) {
  std::vector<detail::WriteJob*> jobs;
  std::vector<std::shared_ptr<GateWaiter>> taken;
  jobs.reserve(kWriteGroupLimit);
  taken.reserve(kWriteGroupLimit);
  if (own) jobs.push_back(own);
  {
    std::lock_guard lock(state_->mu);
    auto& q = state_->gate_waiters;
    while (!q.empty() && q.front()->job && jobs.size() < kWriteGroupLimit) {
      q.front()->stage = GateWaiter::Stage::Claimed;
      jobs.push_back(q.front()->job.get());
      taken.push_back(std::move(q.front()));
      q.pop_front();
    }
  }
  if (jobs.empty()) return;

  Clock::duration commit_time{};
  if (auto failed = run_group_transaction(lease.connection(), jobs, *state_->write_lock, commit_time)) {
    for (detail::WriteJob* job : jobs) job->fail(*failed);
  }
  // The group's locks are gone: readers waiting out its COMMIT go on now, not after their pause
  // (a chained group keeps its connection, so no give_back says so).
  notify_locks_released();
  std::lock_guard lock(state_->mu);
  state_->last_group = jobs.size();
  state_->last_commit = commit_time;
  for (const auto& w : taken) {
    w->stage = GateWaiter::Stage::Done;
    wake(w);
  }
}

Pool::WriteWindow Pool::open_write_window() const {
  std::lock_guard lock(state_->mu);
  if (state_->last_group < 2) return {};  // the last group was alone: no writer to wait for
  const Clock::duration share = state_->last_commit * options_.write_window_percent / 100;
  return {Clock::now() + std::min<Clock::duration>(share, options_.write_window_max),
          std::min(kWriteGroupLimit, state_->last_group + state_->gate_waiters.size())};
}

asio::awaitable<void> Pool::wait_write_window(const WriteWindow& window) {
  if (window.target == 0) co_return;
  auto ex = co_await asio::this_coro::executor;
  auto w = std::make_shared<Waiter>(ex, window.deadline);
  {
    std::lock_guard lock(state_->mu);
    if (Clock::now() >= window.deadline || state_->gate_waiters.size() + 1 >= window.target) co_return;
    state_->window = w;
    state_->window_target = window.target;
  }
  // Not cancelled: the chain's blocking work has begun (write()), so signals are filtered out.
  co_await w->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  std::lock_guard lock(state_->mu);
  if (state_->window == w) state_->window.reset();
}

asio::awaitable<WriteTicket> Pool::enter_write_gate() {
  co_await rt::begin_blocking_work();
  co_return co_await join_write_group(nullptr);
}

asio::awaitable<std::expected<Lease, DbError>> Pool::acquire() {
  co_await rt::begin_blocking_work();
  co_return co_await acquire_connection(true);
}

asio::awaitable<std::expected<Lease, DbError>> Pool::acquire_untested() {
  return acquire_connection(false);
}

asio::awaitable<std::expected<Lease, DbError>> Pool::acquire_for_slice(bool first) {
  auto self = shared_from_this();
  auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<Waiter> w;
  if (!first) {
    std::lock_guard lock(state_->mu);
    if (!state_->waiters.empty()) {
      w = std::make_shared<Waiter>(ex, Clock::now() + kReadYieldMax);
      state_->yielded.push_back(w);
    }
  }
  if (w) {
    // Not cancelled: the read's blocking work has begun (read_in_steps), so signals are filtered out.
    co_await w->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    std::unique_ptr<Connection> conn;
    {
      std::lock_guard lock(state_->mu);
      if (w->granted) {
        conn = std::move(w->conn);
      } else {
        auto& q = state_->yielded;
        q.erase(std::remove(q.begin(), q.end(), w), q.end());
      }
    }
    if (conn) {
      Lease lease(self, std::move(conn));
      lease.untested_ = true;
      co_return lease;
    }
  }
  co_return co_await acquire_connection(false);
}

bool Pool::usable(Connection& conn) const {
  return may_serve_again(conn, options_) && (!options_.test_before_use || conn.ping());
}

bool Pool::ready(Lease& lease) {
  if (!std::exchange(lease.untested_, false)) return true;
  if (usable(*lease.conn_)) return true;
  lease.conn_.reset();
  lease.pool_.reset();
  std::lock_guard lock(state_->mu);
  ++state_->closed;
  state_->slot_freed_locked();
  return false;
}

asio::awaitable<std::expected<Lease, DbError>> Pool::acquire_connection(bool test) {
  auto self = shared_from_this();
  auto ex = co_await asio::this_coro::executor;
  const auto started = Clock::now();
  const auto deadline = started + options_.acquire_timeout;
  auto finish = [&](std::unique_ptr<Connection> conn) {
    auto elapsed = Clock::now() - started;
    if (elapsed > options_.slow_acquire) {
      log::warn(kLogTarget, "acquired connection, but time to acquire exceeded slow threshold",
                {log::display("elapsed_ms",
                              std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()))});
    }
    return Lease(self, std::move(conn));
  };

  for (;;) {
    std::unique_ptr<Connection> conn;
    bool may_open = false;
    std::shared_ptr<Waiter> w;
    {
      std::lock_guard lock(state_->mu);
      if (state_->waiters.empty() && !state_->idle.empty()) {
        conn = std::move(state_->idle.front().conn);
        state_->idle.pop_front();
      } else if (state_->waiters.empty() && state_->size < options_.max_connections) {
        ++state_->size;
        may_open = true;
      } else {
        w = std::make_shared<Waiter>(ex, deadline);
        state_->waiters.push_back(w);
      }
    }
    if (w) {
      co_await w->timer.async_wait(asio::as_tuple(asio::use_awaitable));
      std::lock_guard lock(state_->mu);
      if (!w->granted) {
        auto& q = state_->waiters;
        q.erase(std::remove(q.begin(), q.end(), w), q.end());
        co_return std::unexpected(DbError(std::string(kPoolTimeoutText)));
      }
      conn = std::move(w->conn);
      may_open = !conn;
    }

    if (conn && !test) {
      Lease lease = finish(std::move(conn));
      lease.untested_ = true;
      co_return lease;
    }
    if (conn) {
      // The connection is held: this step runs to its end even in a cancelled chain.
      if (co_await rt::blocking([&] { return usable(*conn); }, true)) co_return finish(std::move(conn));
      co_await rt::blocking([&] { conn.reset(); }, true);
      std::lock_guard lock(state_->mu);
      ++state_->closed;
      state_->slot_freed_locked();
      continue;
    }

    if (may_open) {
      auto copts = connection_options(options_, state_->write_lock);
      auto opened = co_await rt::blocking([&] { return Connection::open(copts); }, true);  // a counted slot
      std::lock_guard lock(state_->mu);
      if (!opened) {
        state_->slot_freed_locked();
        co_return std::unexpected(std::move(opened.error()));
      }
      ++state_->opened;
      co_return finish(std::move(*opened));
    }
  }
}

namespace {

// Closes connections past the idle or lifetime limit, in the background, until the pool is gone.
asio::awaitable<void> reap_loop(std::weak_ptr<Pool> weak, std::chrono::milliseconds interval) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(interval);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto pool = weak.lock();
    if (!pool) co_return;
    co_await pool->reap();
  }
}

}  // namespace

asio::awaitable<void> Pool::reap() {
  std::vector<std::unique_ptr<Connection>> doomed;
  {
    std::lock_guard lock(state_->mu);
    auto now = Clock::now();
    auto& idle = state_->idle;
    for (auto it = idle.begin(); it != idle.end();) {
      if (now - it->since >= options_.idle_timeout || now - it->conn->opened_at() >= options_.max_lifetime) {
        doomed.push_back(std::move(it->conn));
        it = idle.erase(it);
      } else {
        ++it;
      }
    }
  }
  if (doomed.empty()) co_return;
  const std::size_t n = doomed.size();
  co_await rt::blocking([&] { doomed.clear(); });
  std::lock_guard lock(state_->mu);
  for (std::size_t i = 0; i < n; ++i) {
    ++state_->closed;
    state_->slot_freed_locked();
  }
}

asio::awaitable<std::expected<std::shared_ptr<Pool>, DbError>> Pool::open(PoolOptions options) {
  auto pool = std::make_shared<Pool>(std::move(options));
  {
    auto first = co_await pool->acquire();
    if (!first) co_return std::unexpected(std::move(first.error()));
  }
  auto shortest = std::min(pool->options_.idle_timeout, pool->options_.max_lifetime);
  auto interval = std::clamp<std::chrono::milliseconds>(shortest / 4, std::chrono::milliseconds(100),
                                                        std::chrono::milliseconds(60000));
  asio::co_spawn(co_await asio::this_coro::executor, reap_loop(pool, interval), asio::detached);
  co_return pool;
}

bool Pool::slice_over(Clock::time_point began) const {
  if (Clock::now() - began < kReadSlice) return false;
  std::lock_guard lock(state_->mu);
  return !state_->waiters.empty();
}

PoolStats Pool::stats() const {
  std::lock_guard lock(state_->mu);
  PoolStats s;
  s.size = state_->size;
  s.idle = state_->idle.size();
  s.waiting = state_->waiters.size();
  s.writers_waiting = state_->gate_waiters.size();
  s.window_open = state_->window != nullptr || state_->chain_target != 0;
  s.opened = state_->opened;
  s.closed = state_->closed;
  return s;
}

}  // namespace qm::db
