#!/usr/bin/env bash
# Installs what is missing, builds the server and starts it with its defaults.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQM_TESTS=OFF -DQM_BENCH=OFF
cmake --build build/release --target quillmere
exec build/release/quillmere
