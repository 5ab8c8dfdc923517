/*
 * Adjusts and reads process-wide limits through independent system calls, each compiled in only
 * where the platform has it.
 */
#include "platform/core/process.hpp"

#if defined(__unix__)
#include <sys/resource.h>
#include <sys/stat.h>
#endif
#ifdef __linux__
#include <sys/prctl.h>
#endif
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace qm::proc {

void disable_core_dumps() {
#if defined(__unix__)
  // With the hard limit at 0 too, an unprivileged process cannot raise the soft one again.
  rlimit none{0, 0};
  (void)::setrlimit(RLIMIT_CORE, &none);
#endif
#ifdef __linux__
  (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
#endif
}

void restrict_new_file_modes() {
#if defined(__unix__)
  (void)::umask(S_IRWXG | S_IRWXO);
#endif
}

void fix_allocator_thresholds() {
#if defined(__GLIBC__)
  (void)::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMallocMmapThresholdBytes));
  (void)::mallopt(M_TRIM_THRESHOLD, static_cast<int>(kMallocTrimThresholdBytes));
#endif
}

void raise_open_file_limit() {
#if defined(__unix__)
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
  // Raising the soft limit as far as the hard one needs no privilege.
  limit.rlim_cur = limit.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
#endif
}

std::optional<std::size_t> open_file_limit() {
#if defined(__unix__)
  rlimit limit{};
  // RLIM_INFINITY is a marker, not a count, so it must not be returned as a number.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
  return static_cast<std::size_t>(limit.rlim_cur);
#else
  return std::nullopt;
#endif
}

}  // namespace qm::proc
