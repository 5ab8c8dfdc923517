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

// glibc's malloc starts with a 128 KiB mmap threshold and trim threshold, and raises both to follow
// the largest mapped block freed so far. Left so, a process whose large blocks come and go each
// request (a response of a few hundred KiB) maps, or trims and faults in again, that memory on every
// request. Fixed here: blocks below kMallocMmapThresholdBytes come from the arenas, and an arena
// gives back the free memory at its top once it exceeds kMallocTrimThresholdBytes. Request and
// response bodies (2 MiB at most) stay below the first. glibc only; elsewhere nothing.
inline constexpr std::size_t kMallocMmapThresholdBytes = std::size_t{4} << 20;
inline constexpr std::size_t kMallocTrimThresholdBytes = std::size_t{8} << 20;
void fix_allocator_thresholds();

}  // namespace qm::proc
