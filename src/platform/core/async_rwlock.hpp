#pragma once
// A fair asynchronous read-write lock for Asio coroutines, and a value guarded by one.
//
// Any number of readers or one writer hold the lock at a time. Waiters are served strictly in
// arrival order: a waiting writer holds back every reader that arrives after it, and consecutive
// waiting readers at the head of the queue are admitted together. Waiting suspends the coroutine and
// never blocks a thread. A waiter is resumed through a post to its own coroutine's executor, so
// coroutines on different io_contexts and threads may share one lock.
//
// Waiting cannot be cancelled. Do not hold a lock across a database call or while taking another
// lock that someone may hold while waiting for this one.
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <utility>

namespace qm {

class AsyncRwLock {
 public:
  AsyncRwLock();
  ~AsyncRwLock();  // the lock must be free and have no waiters
  AsyncRwLock(const AsyncRwLock&) = delete;
  AsyncRwLock& operator=(const AsyncRwLock&) = delete;

  // Waits for shared (read) access. Completes at once when no writer holds the lock and nobody waits.
  boost::asio::awaitable<void> lock_shared();
  // Takes shared access without waiting; false when that would overtake a waiter or a writer holds it.
  bool try_lock_shared();
  // Releases one shared hold taken by lock_shared()/try_lock_shared(). Callable from any thread.
  void unlock_shared();

  // Waits for exclusive (write) access.
  boost::asio::awaitable<void> lock();
  // Takes exclusive access without waiting; false when the lock is held or has waiters.
  bool try_lock();
  // Releases the exclusive hold. Callable from any thread.
  void unlock();

  // The number of coroutines currently waiting (a snapshot, for diagnostics and tests).
  std::size_t waiting() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// A value of type T reachable only through read or write guards of its own AsyncRwLock.
template <class T>
class RwLocked {
 public:
  // Holds shared access and gives const access to the value; releases on destruction. Movable.
  class ReadGuard {
   public:
    ReadGuard(ReadGuard&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)) {}
    ReadGuard& operator=(ReadGuard&& o) noexcept {
      if (this != &o) {
        release();
        owner_ = std::exchange(o.owner_, nullptr);
      }
      return *this;
    }
    ReadGuard(const ReadGuard&) = delete;
    ReadGuard& operator=(const ReadGuard&) = delete;
    ~ReadGuard() { release(); }

    const T& operator*() const { return owner_->value_; }
    const T* operator->() const { return &owner_->value_; }
    // Releases early; the guard is then empty and must not be dereferenced.
    void release() {
      if (owner_) std::exchange(owner_, nullptr)->lock_.unlock_shared();
    }

   private:
    friend class RwLocked;
    explicit ReadGuard(const RwLocked* owner) : owner_(owner) {}
    const RwLocked* owner_;
  };

  // Holds exclusive access and gives mutable access to the value; releases on destruction. Movable.
  class WriteGuard {
   public:
    WriteGuard(WriteGuard&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)) {}
    WriteGuard& operator=(WriteGuard&& o) noexcept {
      if (this != &o) {
        release();
        owner_ = std::exchange(o.owner_, nullptr);
      }
      return *this;
    }
    WriteGuard(const WriteGuard&) = delete;
    WriteGuard& operator=(const WriteGuard&) = delete;
    ~WriteGuard() { release(); }

    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }
    void release() {
      if (owner_) std::exchange(owner_, nullptr)->lock_.unlock();
    }

   private:
    friend class RwLocked;
    explicit WriteGuard(RwLocked* owner) : owner_(owner) {}
    RwLocked* owner_;
  };

  template <class... Args>
  explicit RwLocked(Args&&... args) : value_(std::forward<Args>(args)...) {}
  RwLocked(const RwLocked&) = delete;
  RwLocked& operator=(const RwLocked&) = delete;

  // Waits for shared access (fair, see AsyncRwLock).
  boost::asio::awaitable<ReadGuard> read() const {
    co_await lock_.lock_shared();
    co_return ReadGuard(this);
  }
  // Waits for exclusive access (fair, see AsyncRwLock).
  boost::asio::awaitable<WriteGuard> write() {
    co_await lock_.lock();
    co_return WriteGuard(this);
  }

 private:
  mutable AsyncRwLock lock_;
  T value_;
};

}  // namespace qm
