#!/usr/bin/env bash
# Builds the crypto libraries in build/bench (Release) and runs the benchmark. Prints figures only.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$root/build/crypto-bench"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQM_TESTS=OFF >/dev/null
cmake --build "$build" --target qm_crypto qm_codec qm_core qm_asio -j4 >/dev/null
g++ -std=c++23 -O2 -I"$root/src" "$root/bench/argon2/argon2_bench.cpp" \
  "$build/libqm_crypto.a" "$build/libqm_codec.a" "$build/libqm_core.a" "$build/libqm_asio.a" \
  -largon2 -lssl -lcrypto -lfmt -pthread -o "$build/argon2_bench"
"$build/argon2_bench"
