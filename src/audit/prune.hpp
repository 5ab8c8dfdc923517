#pragma once
// The background audit-retention task.
#include <memory>

namespace qm::db {
class Pool;
}

namespace qm {

// Starts the pruning loop as a detached task on the runtime with its own pool handle: one pass at
// once, then another 6 hours after each pass has ended. It never stops and never fails start-up.
void start_audit_prune_task(std::shared_ptr<db::Pool> pool);

}  // namespace qm
