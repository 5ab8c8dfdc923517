#pragma once
// The in-memory sign-in lock-out table and the per-key turns that decide one key's attempts one at
// a time. The lock-out rule itself (counting, lock length, minutes shown) is auth/lockout.hpp's;
// this file only stores, bounds and orders.
#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <unordered_map>

#include "platform/core/async_rwlock.hpp"
#include "platform/core/utc_time.hpp"

namespace qm {

// Failed sign-ins under one lock-out key.
struct LoginAttempt {
  std::uint32_t failed_count = 0;
  std::optional<UtcTime> locked_until;
};

// The (keyed) SHA-256 of a lock-out key: what the table and the turns are keyed by, so an entry's size does
// not depend on the length of the typed name.
using LockoutDigest = std::array<std::uint8_t, 32>;

struct LockoutDigestHash {
  std::size_t operator()(const LockoutDigest& d) const noexcept {
    std::size_t h = 0;
    std::memcpy(&h, d.data(), sizeof h);  // keyed digests: bytes no one can steer
    return h;
  }
};

// The most entries the lock-out table holds (about 200 bytes each with its index node, so at most
// about 10 MiB): bounds the memory a flood of distinct names can take.
inline constexpr std::size_t kMaxLockoutEntries = 50'000;

// Lock-out entries by key digest, at most `max_entries` of them. When a new key needs room in a
// full table, the entry not in force (no lock, or a lock that ended at or before now) with the
// oldest last failure is dropped. An entry whose lock is in force is never dropped for room; when
// every entry is one, a new key gets no entry (has_room is false) until the first lock ends.
// Not synchronised: AppState keeps it behind a lock.
class LockoutTable {
 public:
  explicit LockoutTable(std::size_t max_entries = kMaxLockoutEntries);

  // The key's entry, or nullptr.
  const LoginAttempt* find(const LockoutDigest& key) const;

  // Whether a failure under `key` can be counted at `now`: it has an entry, the table has room, or
  // an entry can be dropped for it.
  bool has_room(const LockoutDigest& key, UtcTime now) const;

  // Applies `change` to the key's entry (a fresh one, count 0 and no lock, when absent; room made
  // as above) and files it as the latest failure. False, and nothing changed, without room.
  bool update(const LockoutDigest& key, UtcTime now, const std::function<void(LoginAttempt&)>& change);

  // Removes the key's entry (if any).
  void erase(const LockoutDigest& key);

  // The earliest lock end among the entries (nullopt without locks): when room frees in a table
  // full of locks.
  std::optional<UtcTime> earliest_lock_end() const;

  std::size_t size() const { return entries_.size(); }
  std::size_t max_entries() const { return max_entries_; }

 private:
  struct Entry {
    LoginAttempt attempt;
    std::uint64_t seq = 0;  // order of the last failure
  };
  using LockKey = std::tuple<std::int64_t, std::uint32_t, std::uint64_t>;  // lock end, then seq

  static LockKey lock_key(const Entry& e);
  void unfile(const Entry& e);
  void file(const LockoutDigest& key, const Entry& e);
  // The digest of the entry to drop for room at `now`, or nullptr when every entry is in force.
  const LockoutDigest* eviction_candidate(UtcTime now) const;

  std::size_t max_entries_;
  std::uint64_t next_seq_ = 0;
  std::unordered_map<LockoutDigest, Entry, LockoutDigestHash> entries_;
  std::map<std::uint64_t, LockoutDigest> unlocked_;  // entries without a lock, by seq
  std::map<LockKey, LockoutDigest> locked_;          // entries with a lock (in force or ended)
};

// One turn per lock-out key: the sign-in attempts under a key are decided one after another, each
// waiting until the one before it has been counted, while other keys go on side by side. A key
// holds memory only while an attempt under it holds or waits for its turn. Thread-safe.
class SignInTurns {
 public:
  class Turn {
   public:
    Turn(Turn&& o) noexcept;
    Turn& operator=(Turn&&) = delete;
    Turn(const Turn&) = delete;
    ~Turn();

   private:
    friend class SignInTurns;
    Turn(SignInTurns* owner, LockoutDigest key, std::shared_ptr<AsyncRwLock> lock);
    SignInTurns* owner_;
    LockoutDigest key_;
    std::shared_ptr<AsyncRwLock> lock_;
  };

  SignInTurns() = default;
  SignInTurns(const SignInTurns&) = delete;
  SignInTurns& operator=(const SignInTurns&) = delete;

  // Waits (in arrival order) for the key's turn; the turn ends when the returned guard goes.
  boost::asio::awaitable<Turn> wait(const LockoutDigest& key);

  // The number of keys with an attempt holding or waiting for their turn (for tests).
  std::size_t active_keys() const;

 private:
  struct Slot {
    std::shared_ptr<AsyncRwLock> lock;
    std::size_t users = 0;
  };
  void leave(const LockoutDigest& key);

  mutable std::mutex mutex_;
  std::unordered_map<LockoutDigest, Slot, LockoutDigestHash> slots_;
};

}  // namespace qm
