#!/usr/bin/env bash
# Key/value throughput through the real server, next to the serial limit of its statements, in one
# run: API reads of one secret (and then writes to one path) per second at 1, 16 and 64 concurrent
# clients (wrk over HTTP/1.1, keep-alive), with failed requests counted (non-2xx answers and socket
# errors); then the same statements issued serially on one direct connection to a copy of the
# server's file (bench_kv_direct): "serial" commits every writing step on its own (the serial limit),
# "serial/req" commits them as the server does for one request. First on the file as the server
# creates it (SQLite's default rollback journal), then on the same file switched to WAL with the
# server stopped.
# Usage: bench/kv/run.sh [build dir]   (default: build/release, configured and built if missing)
# Talks to 127.0.0.1 only. Environment: DURATION (s per figure, default 10), LEVELS ("1 16 64").
set -euo pipefail
here="$(cd "$(dirname "$0")/../.." && pwd)"
"$here/scripts/install-deps.sh" --bench
build="$(realpath -m "${1:-$here/build/release}")"
if [ ! -x "$build/quillmere" ] || [ ! -x "$build/bench/kv/bench_kv_direct" ]; then
  cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQM_TESTS=OFF >/dev/null
  cmake --build "$build" --target quillmere bench_kv_direct -j4 >/dev/null
fi
bin="$build/quillmere"
direct="$build/bench/kv/bench_kv_direct"
for tool in wrk curl sqlite3 python3; do command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }; done
DURATION="${DURATION:-10}"
LEVELS="${LEVELS:-1 16 64}"

work="$(mktemp -d)"
server_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

. "$here/bench/ports.sh"

port=$(free_port)
home="$work/home"
db="$home/quillmere.db"
base="http://127.0.0.1:$port"
mkdir -p "$home"
printf '[server]\naddress = "127.0.0.1"\nport = %s\ntls = false\n' "$port" > "$home/config.toml"

start_server() {
  (cd "$home" && QUILLMERE_HOME="$home" QUILLMERE_CONFIG="$home/config.toml" QUILLMERE_LOG=warn NO_COLOR=1 \
     exec "$bin" >>"$home/out.log" 2>&1) &
  server_pid=$!
  wait_port "$port" || { cat "$home/out.log" >&2; exit 1; }
}
stop_server() {
  kill -INT "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  server_pid=""
}

# JSON POST; prints the body.
api() { curl -sS -X POST -H 'Content-Type: application/json' ${3:+-H "X-Vault-Token: $3"} -d "$2" "$base$1"; }
# Form POST as session $3 (may be empty); prints the headers and the body.
form() { curl -sS -i -X POST -H 'Content-Type: application/x-www-form-urlencoded' ${3:+-b "qm_session=$3"} -d "$2" "$base$1"; }
session_of() { sed -n 's/^[Ss]et-[Cc]ookie: qm_session=\([^;]*\);.*/\1/p' | head -1; }
unseal() { api /v1/sys/unseal "{\"key\":\"$share\"}" | grep -q '"sealed":false' || { echo "unseal failed" >&2; exit 1; }; }

start_server
share=$(api /v1/sys/init '{"secret_shares":1,"secret_threshold":1}' |
  python3 -c 'import json,sys; print(json.load(sys.stdin)["keys"][0])')
unseal
master=$(form /gui/setup 'username=admin&password=bench-password-1' | session_of)
form /gui/users 'username=bench&password=bench-password-1' "$master" >/dev/null
vault=$(form /gui/vaults 'name=bench&description=' "$master" | sed -n 's|^[Ll]ocation: /gui/vaults/\([0-9a-f-]*\).*|\1|p' | tr -d '\r')
form "/gui/vaults/$vault/assign" 'username=bench&role=editor' "$master" >/dev/null
user=$(form /gui/login 'username=bench&password=bench-password-1' | session_of)
token=$(form "/gui/vaults/$vault/tokens" 'display_name=bench&allowed_paths=*&allowed_ips=&ttl_hours=&access=rw' "$user" |
  sed -n 's|.*font-size:15px">\(qm\.[^<]*\)</pre>.*|\1|p' | head -1)
[ -n "$token" ] || { echo "could not mint a token" >&2; exit 1; }
token_hash=$(printf '%s' "$token" | sha256sum | cut -d' ' -f1)
api /v1/secret/data/bench/read '{"data":{"user":"app","password":"correct horse battery staple"}}' "$token" |
  grep -q '"version":1' || { echo "could not write the secret" >&2; exit 1; }

cat > "$work/write.lua" <<LUA
wrk.method = "POST"
wrk.body = '{"data":{"user":"app","password":"correct horse battery staple"}}'
wrk.headers["Content-Type"] = "application/json"
wrk.headers["X-Vault-Token"] = "$token"
LUA

# wrk at $2 connections against $1 (extra wrk arguments after): "<requests/s> <failed>".
load() {
  local url="$1" conns="$2"; shift 2
  local threads=$(( conns < 4 ? conns : 4 ))
  wrk -t"$threads" -c"$conns" -d"${DURATION}s" -H "X-Vault-Token: $token" "$@" "$url" 2>/dev/null | awk '
    /Requests\/sec/ { rps = $2 }
    /Non-2xx or 3xx responses/ { failed += $NF }
    /Socket errors/ { for (i = 3; i <= NF; i++) { gsub(",", "", $i); if ($i ~ /^[0-9]+$/) failed += $i } }
    END { printf "%s %d\n", rps, failed }'
}

printf '%-8s %-6s %-9s %12s %8s\n' "journal" "op" "clients" "per second" "failed"
row() { printf '%-8s %-6s %-9s %12s %8s\n' "$1" "$2" "$3" $4; }
measure() {  # $1 = journal label; the server is running and unsealed
  for c in $LEVELS; do row "$1" read "$c" "$(load "$base/v1/secret/data/bench/read" "$c")"; done
  for c in $LEVELS; do row "$1" write "$c" "$(load "$base/v1/secret/data/bench/write" "$c" -s "$work/write.lua")"; done
  stop_server
  for f in "" -wal -shm -journal; do [ -f "$db$f" ] && cp "$db$f" "$work/direct.db$f"; done
  for op in read write; do
    row "$1" "$op" "serial" "$("$direct" "$work/direct.db" "$op" "$DURATION" "$token_hash" "bench/$op")"
    row "$1" "$op" "serial/req" "$("$direct" "$work/direct.db" "$op-request" "$DURATION" "$token_hash" "bench/$op")"
  done
  rm -f "$work/direct.db" "$work/direct.db-journal" "$work/direct.db-wal" "$work/direct.db-shm"
}

measure "$(sqlite3 "$db" 'PRAGMA journal_mode')"
sqlite3 "$db" 'PRAGMA journal_mode=WAL' >/dev/null
start_server
unseal
measure "$(sqlite3 "$db" 'PRAGMA journal_mode')"
