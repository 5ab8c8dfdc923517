#!/usr/bin/env bash
# Builds the sign-in benchmark (Release, in build/signin-bench) and runs it. Prints figures only.
# Arguments are passed on: [tasks=4] [signins_per_task=8] [directory=/tmp]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$root/build/signin-bench"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQM_TESTS=OFF >/dev/null
cmake --build "$build" --target bench_signin -j4 >/dev/null
"$build/bench/signin/bench_signin" "$@"
