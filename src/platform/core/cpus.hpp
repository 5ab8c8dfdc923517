#pragma once
// How many CPUs this process may actually use, for sizing the runtime's worker threads.
#include <cstddef>
#include <optional>
#include <string_view>

namespace qm::rt {

// The CPUs of the process's affinity mask, capped by the cgroup v2 CPU quota of its cgroup and its
// ancestors (the smallest ceil(quota / period) of their cpu.max files) where one is set. Elsewhere,
// or when the mask cannot be read, std::thread::hardware_concurrency(). Always at least 1.
std::size_t usable_cpus();

// The CPU limit a cgroup v2 cpu.max text sets ("<quota> <period>", quota "max" for none):
// ceil(quota / period), at least 1. None for "max", or for text that is not two positive numbers.
std::optional<std::size_t> cpu_max_limit(std::string_view cpu_max);

}  // namespace qm::rt
