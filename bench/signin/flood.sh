#!/usr/bin/env bash
# Sign-ins of two server builds side by side, run one after the other on the same cores, next to the
# bare derivation rate: successful sign-ins per second (distinct users, then one user), and a flood of
# simultaneous wrong passwords for one user with a normal client's worst wait throughout.
# Usage: bench/signin/flood.sh <before-binary> [after-binary]   (after: build/signin-bench's, built)
# Environment: USERS (clients at once, default 8), SIGNINS (default 64), FLOOD (default 1000),
# PIN (a taskset CPU list for the servers, e.g. 0-3; default: no pinning), BENCH_BUILD (an existing
# build directory whose bench_signin_flood and quillmere are used as they are, nothing built).
# Talks to 127.0.0.1 only. Prints figures only.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${BENCH_BUILD:-$root/build/signin-bench}"
if [ -z "${BENCH_BUILD:-}" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQM_TESTS=OFF >/dev/null
  cmake --build "$build" --target bench_signin_flood quillmere -j4 >/dev/null
fi
before="$(realpath "${1:?usage: flood.sh <before-binary> [after-binary]}")"
after="$(realpath "${2:-$build/quillmere}")"
USERS="${USERS:-8}"
SIGNINS="${SIGNINS:-64}"
FLOOD="${FLOOD:-1000}"
pin=()
[ -n "${PIN:-}" ] && pin=(taskset -c "$PIN")
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
client="$build/bench/signin/bench_signin_flood"
. "$root/bench/ports.sh"

work="$(mktemp -d)"
pid=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

echo "bare derivations (derive_password_hash):"
"$client" derive "$USERS"
echo
echo "sign-ins ($SIGNINS, $USERS clients at once; flood: $FLOOD wrong passwords for one user at once):"
"$client" header
for side in before after; do
  bin="$before"; [ "$side" = after ] && bin="$after"
  home="$work/$side"; mkdir -p "$home"
  port=$(free_port)
  printf '[server]\naddress = "127.0.0.1"\nport = %s\n' "$port" > "$home/config.toml"
  (cd "$home" && QUILLMERE_HOME="$home" QUILLMERE_CONFIG="$home/config.toml" QUILLMERE_LOG=warn NO_COLOR=1 \
     exec "${pin[@]}" "$bin" >"$home/out.log" 2>&1) &
  pid=$!
  wait_port "$port"
  "$client" server "$side" "$port" "$USERS" "$SIGNINS" "$FLOOD"
  kill "$pid"; wait "$pid" 2>/dev/null || true; pid=""
done
