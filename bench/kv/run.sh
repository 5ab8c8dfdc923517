#!/usr/bin/env bash
# Key/value throughput through the real server beside the bare group-commit limit of its rows, in one
# run: API reads of one secret (and then writes to one path) per second at 1, 16 and 64 concurrent
# clients (wrk over HTTP/1.1, keep-alive), with failed requests counted (non-2xx answers and socket
# errors); then, on a copy of the server's file, bench_kv_direct's bare limit at the same number of
# clients: one loop on one direct connection committing groups of the same rows (per request the
# token's wrap read, the count or the new version, and the audit row), all the clients' rows per
# commit, groups back to back. "share" is the server's rate over that limit. First on the file as
# the server creates it (SQLite's default rollback journal), then on the same file switched to WAL
# with the server stopped.
#
# BASELINE=<other quillmere binary> measures a second build beside it, each on a file of its own set
# up the same way; each figure is taken for both builds in turn, in an order that alternates from
# one figure and one round to the next, and the ratio is printed. The servers and the bare loop run
# on CPUs 0..PINNED-1 (taskset), wrk on the others.
#
# Usage: bench/kv/run.sh [build dir]   (default: build/release, configured and built if missing)
# Talks to 127.0.0.1 only. Environment: DURATION (s per figure, default 10), LEVELS ("1 16 64"),
# OPS ("read write"), ROUNDS (1), BASELINE (none), PINNED (4).
set -euo pipefail
here="$(cd "$(dirname "$0")/../.." && pwd)"
"$here/scripts/install-deps.sh" --bench
build="$(realpath -m "${1:-$here/build/release}")"
if [ ! -x "$build/quillmere" ] || [ ! -x "$build/bench/kv/bench_kv_direct" ]; then
  cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQM_TESTS=OFF >/dev/null
  cmake --build "$build" --target quillmere bench_kv_direct -j4 >/dev/null
fi
direct="$build/bench/kv/bench_kv_direct"
for tool in wrk curl sqlite3 python3 taskset; do command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }; done
DURATION="${DURATION:-10}"
LEVELS="${LEVELS:-1 16 64}"
OPS="${OPS:-read write}"
ROUNDS="${ROUNDS:-1}"
PINNED="${PINNED:-4}"
cpus=$(nproc)
[ "$PINNED" -ge 1 ] && [ "$PINNED" -lt "$cpus" ] || { echo "PINNED must be 1..$((cpus - 1))" >&2; exit 1; }
server_pin=(taskset -c "0-$((PINNED - 1))")
client_pin=(taskset -c "$PINNED-$((cpus - 1))")

labels=(new)
declare -A bin=([new]="$build/quillmere")
if [ -n "${BASELINE:-}" ]; then
  labels+=(base)
  bin[base]="$(realpath -m "$BASELINE")"
fi
for l in "${labels[@]}"; do [ -x "${bin[$l]}" ] || { echo "missing ${bin[$l]}" >&2; exit 1; }; done

work="$(mktemp -d)"
server_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

. "$here/bench/ports.sh"

declare -A port share token
home_of() { echo "$work/$1/home"; }
db_of() { echo "$work/$1/home/quillmere.db"; }
base_of() { echo "http://127.0.0.1:${port[$1]}"; }

start_server() {  # $1 = label
  local home; home="$(home_of "$1")"
  (cd "$home" && QUILLMERE_HOME="$home" QUILLMERE_CONFIG="$home/config.toml" QUILLMERE_LOG=warn NO_COLOR=1 \
     exec "${server_pin[@]}" "${bin[$1]}" >>"$home/out.log" 2>&1) &
  server_pid=$!
  wait_port "${port[$1]}" || { cat "$home/out.log" >&2; exit 1; }
}
stop_server() {
  kill -TERM "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  server_pid=""
}

# JSON POST to server $1; prints the body.
api() { curl -sS -X POST -H 'Content-Type: application/json' ${4:+-H "X-Vault-Token: $4"} -d "$3" "$(base_of "$1")$2"; }
# Form POST to server $1 as session $4 (may be empty); prints the headers and the body.
form() { curl -sS -i -X POST -H 'Content-Type: application/x-www-form-urlencoded' ${4:+-b "qm_session=$4"} -d "$3" "$(base_of "$1")$2"; }
session_of() { sed -n 's/^[Ss]et-[Cc]ookie: qm_session=\([^;]*\);.*/\1/p' | head -1; }
unseal() { api "$1" /v1/sys/unseal "{\"key\":\"${share[$1]}\"}" | grep -q '"sealed":false' || { echo "unseal failed" >&2; exit 1; }; }

# A server's file with a user, a vault, a read-write token and the secret the reads read.
prepare() {  # $1 = label
  local l="$1" home master vault user
  home="$(home_of "$l")"
  mkdir -p "$home"
  port[$l]=$(free_port)
  printf '[server]\naddress = "127.0.0.1"\nport = %s\ntls = false\n' "${port[$l]}" > "$home/config.toml"
  start_server "$l"
  share[$l]=$(api "$l" /v1/sys/init '{"secret_shares":1,"secret_threshold":1}' |
    python3 -c 'import json,sys; print(json.load(sys.stdin)["keys"][0])')
  unseal "$l"
  master=$(form "$l" /gui/setup 'username=admin&password=bench-password-1' | session_of)
  form "$l" /gui/users 'username=bench&password=bench-password-1' "$master" >/dev/null
  vault=$(form "$l" /gui/vaults 'name=bench&description=' "$master" |
    sed -n 's|^[Ll]ocation: /gui/vaults/\([0-9a-f-]*\).*|\1|p' | tr -d '\r')
  form "$l" "/gui/vaults/$vault/assign" 'username=bench&role=editor' "$master" >/dev/null
  user=$(form "$l" /gui/login 'username=bench&password=bench-password-1' | session_of)
  token[$l]=$(form "$l" "/gui/vaults/$vault/tokens" 'display_name=bench&allowed_paths=*&allowed_ips=&ttl_hours=&access=rw' "$user" |
    sed -n 's|.*font-size:15px">\(qm\.[^<]*\)</pre>.*|\1|p' | head -1)
  [ -n "${token[$l]}" ] || { echo "could not mint a token" >&2; exit 1; }
  api "$l" /v1/secret/data/bench/read '{"data":{"user":"app","password":"correct horse battery staple"}}' "${token[$l]}" |
    grep -q '"version":1' || { echo "could not write the secret" >&2; exit 1; }
  cat > "$work/$l/write.lua" <<LUA
wrk.method = "POST"
wrk.body = '{"data":{"user":"app","password":"correct horse battery staple"}}'
wrk.headers["Content-Type"] = "application/json"
wrk.headers["X-Vault-Token"] = "${token[$l]}"
LUA
  stop_server
}

# wrk at $3 connections for $2 (read|write) against server $1: "<requests/s> <failed>".
load() {
  local l="$1" op="$2" conns="$3" threads extra=()
  threads=$(( conns < 4 ? conns : 4 ))
  [ "$op" = write ] && extra=(-s "$work/$l/write.lua")
  "${client_pin[@]}" wrk -t"$threads" -c"$conns" -d"${DURATION}s" -H "X-Vault-Token: ${token[$l]}" "${extra[@]}" \
      "$(base_of "$l")/v1/secret/data/bench/$op" 2>/dev/null | awk '
    /Requests\/sec/ { rps = $2 }
    /Non-2xx or 3xx responses/ { failed += $NF }
    /Socket errors/ { for (i = 3; i <= NF; i++) { gsub(",", "", $i); if ($i ~ /^[0-9]+$/) failed += $i } }
    END { printf "%s %d\n", rps, failed }'
}

# The bare limit of $1 (read|write) at $2 clients, on a copy of the first build's file: "<ops/s> <failed>".
bare() {
  local db copy="$work/direct.db" f hash
  db="$(db_of new)"
  for f in "" -wal -shm -journal; do [ -f "$db$f" ] && cp "$db$f" "$copy$f"; done
  hash=$(printf '%s' "${token[new]}" | sha256sum | cut -d' ' -f1)
  "${server_pin[@]}" "$direct" "$copy" "$1-group" "$DURATION" "$hash" "bench/$1" "$2"
  rm -f "$copy" "$copy-journal" "$copy-wal" "$copy-shm"
}

for l in "${labels[@]}"; do prepare "$l"; done

if [ ${#labels[@]} -gt 1 ]; then
  printf '%-8s %-6s %-7s %-5s %11s %6s %11s %6s %6s %11s %9s %9s\n' journal op clients round \
    "new/s" failed "base/s" failed ratio "bare limit" "new share" "base share"
else
  printf '%-8s %-6s %-7s %-5s %11s %6s %11s %9s\n' journal op clients round "per second" failed "bare limit" share
fi
share_of() { python3 -c "print(f'{$1 / $2:.2f}' if $2 > 0 else '-')"; }

figure=0
measure() {  # $1 = journal label; the servers are stopped
  local op c r order l out
  for op in $OPS; do
    for c in $LEVELS; do
      for r in $(seq 1 "$ROUNDS"); do
        declare -A rate=() failed=()
        order=("${labels[@]}")
        if [ $((figure % 2)) -eq 1 ] && [ ${#labels[@]} -gt 1 ]; then order=(base new); fi
        figure=$((figure + 1))
        for l in "${order[@]}"; do
          start_server "$l"
          unseal "$l"
          read -r rate[$l] failed[$l] <<<"$(load "$l" "$op" "$c")"
          stop_server
        done
        read -r limit _ <<<"$(bare "$op" "$c")"
        if [ ${#labels[@]} -gt 1 ]; then
          printf '%-8s %-6s %-7s %-5s %11s %6s %11s %6s %6s %11s %9s %9s\n' "$1" "$op" "$c" "$r" \
            "${rate[new]}" "${failed[new]}" "${rate[base]}" "${failed[base]}" "$(share_of "${rate[new]}" "${rate[base]}")" \
            "$limit" "$(share_of "${rate[new]}" "$limit")" "$(share_of "${rate[base]}" "$limit")"
        else
          printf '%-8s %-6s %-7s %-5s %11s %6s %11s %9s\n' "$1" "$op" "$c" "$r" "${rate[new]}" "${failed[new]}" \
            "$limit" "$(share_of "${rate[new]}" "$limit")"
        fi
      done
    done
  done
}

measure "$(sqlite3 "$(db_of new)" 'PRAGMA journal_mode')"
for l in "${labels[@]}"; do sqlite3 "$(db_of "$l")" 'PRAGMA journal_mode=WAL' >/dev/null; done
measure "$(sqlite3 "$(db_of new)" 'PRAGMA journal_mode')"
