#pragma once
// The background audit-retention task.
#include <boost/asio/awaitable.hpp>
#include <memory>

namespace qm::db {
class Pool;
}

namespace qm {

// The pruning loop, for ever: prune_audit_log, then a sleep of kPruneIntervalSeconds (6 hours)
// counted from the end of the pass, then the next pass. A failed pass (or one that throws) is
// logged at WARN, target quillmere, "audit prune failed" with `error`, and the loop goes on. It
// holds `pool` for its whole life, needs no master key and never consults AppState. Never returns.
boost::asio::awaitable<void> audit_prune_task(std::shared_ptr<db::Pool> pool);

// Starts audit_prune_task as a detached task on one worker context of the runtime (rt::next_context),
// with its own pool handle. The first pass begins as soon as that context runs it. Returns at once;
// nothing waits for the task and its failures never reach the caller.
void start_audit_prune_task(std::shared_ptr<db::Pool> pool);

}  // namespace qm
