#include "audit/prune.hpp"

namespace qm {

// Retention is not wired yet: the loop arrives with the audit settings.
void start_audit_prune_task(std::shared_ptr<db::Pool>) {}

}  // namespace qm
