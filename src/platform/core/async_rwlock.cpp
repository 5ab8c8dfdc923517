/*
 * Implements a first-come, first-served read-write lock whose waiters are suspended coroutines,
 * not blocked threads. The try functions take a free lock at once; otherwise lock and lock_shared
 * go through State::wait, which may queue a resume handler. Unlocking marks the waiters at the
 * head of the queue as holders before they run, so a resumed coroutine already owns the lock. One
 * mutex guards the shared state, and handlers are posted only after it is released.
 */
#include "platform/core/async_rwlock.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cassert>
#include <deque>
#include <mutex>
#include <vector>

namespace qm {

namespace asio = boost::asio;
using Resume = asio::any_completion_handler<void()>;

struct AsyncRwLock::State {
  struct Waiter {
    bool writer;
    asio::any_io_executor executor;  // the waiting coroutine's own executor
    Resume resume;
  };
  // A waiter already removed from the queue and counted as a holder; only its post remains.
  struct Ready {
    asio::any_io_executor executor;
    Resume resume;
  };

  // Guards the three fields below. A true writer and a nonzero readers never occur together.
  std::mutex mutex;
  std::size_t readers = 0;  // shared holders
  bool writer = false;      // exclusive holder present
  std::deque<Waiter> queue;

  // Under `mutex`: moves every waiter that may now hold the lock out of the queue, in order.
  void admit(std::vector<Ready>& ready) {
    // With R1, R2, W, R3 queued on a free lock, R1 and R2 are admitted, W stops the loop because
    // readers is 2, and R3 stays behind it.
    while (!queue.empty() && !writer) {
      Waiter& w = queue.front();
      if (w.writer) {
        if (readers != 0) break;
        writer = true;
      } else {
        ++readers;
      }
      ready.push_back(Ready{std::move(w.executor), std::move(w.resume)});
      queue.pop_front();
    }
  }

  // Outside `mutex`: resumes each admitted waiter on its own executor.
  static void resume_all(std::vector<Ready>& ready) {
    for (auto& r : ready) asio::post(r.executor, std::move(r.resume));
  }

  asio::awaitable<void> wait(bool as_writer) {
    // The initiation runs once the coroutine is suspended; the check and the enqueue happen under
    // one lock, so a release in between cannot be missed.
    co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(
        [this, as_writer](auto handler) {
          std::unique_lock lk(mutex);
          // Tests again because the lock may have been released since the caller's failed try;
          // queueing on a free lock could leave nobody to wake this waiter.
          const bool free_now = queue.empty() && !writer && (as_writer ? readers == 0 : true);
          if (free_now) {
            if (as_writer)
              writer = true;
            else
              ++readers;
            lk.unlock();
            auto ex = asio::get_associated_executor(handler);
            asio::post(ex, std::move(handler));
            return;
          }
          // The executor must be read before the next line moves the handler away.
          asio::any_io_executor ex = asio::get_associated_executor(handler);
          queue.push_back(Waiter{as_writer, std::move(ex), Resume(std::move(handler))});
        },
        asio::use_awaitable);
  }
};

AsyncRwLock::AsyncRwLock() : state_(std::make_unique<State>()) {}

AsyncRwLock::~AsyncRwLock() {
  assert(state_->queue.empty());
}

bool AsyncRwLock::try_lock_shared() {
  std::lock_guard lk(state_->mutex);
  // Refuses even when only readers hold the lock, or a steady stream of them could starve a queued
  // writer.
  if (state_->writer || !state_->queue.empty()) return false;
  ++state_->readers;
  return true;
}

bool AsyncRwLock::try_lock() {
  std::lock_guard lk(state_->mutex);
  if (state_->writer || state_->readers != 0 || !state_->queue.empty()) return false;
  state_->writer = true;
  return true;
}

asio::awaitable<void> AsyncRwLock::lock_shared() {
  if (try_lock_shared()) co_return;
  co_await state_->wait(false);
}

asio::awaitable<void> AsyncRwLock::lock() {
  if (try_lock()) co_return;
  co_await state_->wait(true);
}

std::size_t AsyncRwLock::waiting() const {
  std::lock_guard lk(state_->mutex);
  return state_->queue.size();
}

void AsyncRwLock::unlock_shared() {
  std::vector<State::Ready> ready;
  {
    std::lock_guard lk(state_->mutex);
    assert(state_->readers > 0);
    // While other readers remain, the head of a non-empty queue is a writer that cannot enter yet,
    // so only the last reader out admits anyone.
    if (--state_->readers == 0) state_->admit(ready);
  }
  State::resume_all(ready);
}

void AsyncRwLock::unlock() {
  std::vector<State::Ready> ready;
  {
    std::lock_guard lk(state_->mutex);
    assert(state_->writer);
    state_->writer = false;
    state_->admit(ready);
  }
  State::resume_all(ready);
}

}  // namespace qm
