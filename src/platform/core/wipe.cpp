#include "platform/core/wipe.hpp"

namespace qm {

// Not inlined, so that its frame, and with it the zeroed area, lies below the caller's.
[[gnu::noinline]] void scrub_stack() noexcept {
  char area[kStackScrubBytes];
  wipe_bytes(area, sizeof area);
}

}  // namespace qm
