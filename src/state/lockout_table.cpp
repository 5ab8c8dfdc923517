/*
 * Keeps a bounded map of sign-in attempts with two ordered indexes beside it, and hands out
 * per-key turns to coroutines. An entry is filed by sequence number while it has no lock and by
 * lock end once it has one, so a victim is found at the front of an index without a scan. The
 * turns share no state with the table: a mutex guards their slot map, while the waiting happens on
 * a per-key lock that the coroutine awaits.
 */
#include "state/lockout_table.hpp"

#include <utility>

namespace qm {

LockoutTable::LockoutTable(std::size_t max_entries) : max_entries_(max_entries < 1 ? 1 : max_entries) {}

const LoginAttempt* LockoutTable::find(const LockoutDigest& key) const {
  auto it = entries_.find(key);
  return it == entries_.end() ? nullptr : &it->second.attempt;
}

LockoutTable::LockKey LockoutTable::lock_key(const Entry& e) {
  const UtcTime& until = *e.attempt.locked_until;
  return {until.unix_seconds(), until.nanoseconds(), e.seq};
}

// Rebuilds the index key from the entry's current fields, so it must run before the attempt or seq
// changes; afterwards the old index node could not be found.
void LockoutTable::unfile(const Entry& e) {
  if (e.attempt.locked_until)
    locked_.erase(lock_key(e));
  else
    unlocked_.erase(e.seq);
}

void LockoutTable::file(const LockoutDigest& key, const Entry& e) {
  if (e.attempt.locked_until)
    locked_.emplace(lock_key(e), key);
  else
    unlocked_.emplace(e.seq, key);
}

const LockoutDigest* LockoutTable::eviction_candidate(UtcTime now) const {
  const std::pair<const std::uint64_t, LockoutDigest>* open =
      unlocked_.empty() ? nullptr : &*unlocked_.begin();
  // The lock index is ordered by lock end: when any lock has ended, the first one has.
  const std::pair<const LockKey, LockoutDigest>* ended = nullptr;
  if (!locked_.empty()) {
    const auto& first = *locked_.begin();
    // A lock that ends exactly at `now` counts as ended.
    if (!(*entries_.at(first.second).attempt.locked_until > now)) ended = &first;
  }
  // The lower seq is the older failure: with an open entry at seq 7 and an ended lock at seq 4,
  // the ended one is chosen.
  if (open && ended) return open->first < std::get<2>(ended->first) ? &open->second : &ended->second;
  if (open) return &open->second;
  if (ended) return &ended->second;
  return nullptr;
}

bool LockoutTable::has_room(const LockoutDigest& key, UtcTime now) const {
  return entries_.size() < max_entries_ || entries_.contains(key) || eviction_candidate(now) != nullptr;
}

bool LockoutTable::update(const LockoutDigest& key, UtcTime now,
                          const std::function<void(LoginAttempt&)>& change) {
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    if (entries_.size() >= max_entries_) {
      const LockoutDigest* victim = eviction_candidate(now);
      if (victim == nullptr) return false;
      // `victim` points into the index node that unfile destroys, so the digest is copied first.
      const LockoutDigest dropped = *victim;
      auto v = entries_.find(dropped);
      unfile(v->second);
      entries_.erase(v);
    }
    it = entries_.emplace(key, Entry{}).first;
  } else {
    unfile(it->second);
  }
  change(it->second.attempt);
  it->second.seq = next_seq_++;
  file(key, it->second);
  return true;
}

void LockoutTable::erase(const LockoutDigest& key) {
  auto it = entries_.find(key);
  if (it == entries_.end()) return;
  unfile(it->second);
  entries_.erase(it);
}

std::optional<UtcTime> LockoutTable::earliest_lock_end() const {
  if (locked_.empty()) return std::nullopt;
  return entries_.at(locked_.begin()->second).attempt.locked_until;
}

SignInTurns::Turn::Turn(SignInTurns* owner, LockoutDigest key, std::shared_ptr<AsyncRwLock> lock)
    : owner_(owner), key_(key), lock_(std::move(lock)) {}

// The null owner left in `o` makes its destructor do nothing, so a turn is given back once.
SignInTurns::Turn::Turn(Turn&& o) noexcept
    : owner_(std::exchange(o.owner_, nullptr)), key_(o.key_), lock_(std::move(o.lock_)) {}

SignInTurns::Turn::~Turn() {
  if (owner_ == nullptr) return;
  lock_->unlock();
  lock_.reset();
  owner_->leave(key_);
}

boost::asio::awaitable<SignInTurns::Turn> SignInTurns::wait(const LockoutDigest& key) {
  std::shared_ptr<AsyncRwLock> lock;
  {
    // The user is counted before waiting, which keeps the slot alive, and the mutex is released
    // before the coroutine can suspend.
    std::lock_guard guard(mutex_);
    Slot& slot = slots_[key];
    if (!slot.lock) slot.lock = std::make_shared<AsyncRwLock>();
    ++slot.users;
    lock = slot.lock;
  }
  co_await lock->lock();
  co_return Turn(this, key, std::move(lock));
}

void SignInTurns::leave(const LockoutDigest& key) {
  std::lock_guard guard(mutex_);
  auto it = slots_.find(key);
  if (it != slots_.end() && --it->second.users == 0) slots_.erase(it);
}

std::size_t SignInTurns::active_keys() const {
  std::lock_guard guard(mutex_);
  return slots_.size();
}

}  // namespace qm
