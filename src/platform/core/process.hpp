#pragma once
// Process-wide limits set once at start-up, before any secret is in memory, and read by the
// listener. Linux and other Unix systems; elsewhere they do nothing (and the limit is unknown).
#include <cstddef>
#include <optional>

namespace qm::proc {

// Forbids core dumps: RLIMIT_CORE soft and hard 0, and (Linux) the process made non-dumpable, so a
// crash writes no image of memory that holds keys and secret values. Failures are ignored.
void disable_core_dumps();

// Sets the file mode creation mask to 077, so that every file and directory the process creates,
// its libraries' included (SQLite's journals, anything OpenSSL writes), has no group or other
// permission from its creation. Call first, before any thread or file exists.
void restrict_new_file_modes();

// Raises the soft RLIMIT_NOFILE to the hard limit. Failures are ignored.
void raise_open_file_limit();

// The current soft RLIMIT_NOFILE; empty when unlimited or unknown.
std::optional<std::size_t> open_file_limit();

}  // namespace qm::proc
