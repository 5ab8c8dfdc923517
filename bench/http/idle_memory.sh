#!/usr/bin/env bash
# Memory per idle connection: the growth of the server's resident memory (of nginx: its workers'
# summed) while COUNT connections of one kind sit idle, divided by COUNT, for five kinds: HTTP/1.1
# with nothing sent yet, HTTP/1.1 after one request, h2c after the preface and SETTINGS, TLS with
# HTTP/1.1 after the handshake, TLS with HTTP/2 after the preface and SETTINGS. Each kind is
# measured on fresh processes of every server, after a few warm-up connections (closed again).
# Usage: bench/http/idle_memory.sh [path/to/quillmere]   (default: build/bench/quillmere, built if missing)
# Talks to 127.0.0.1 only, from the source addresses 127.0.0.2 on. Environment: COUNT (default 2000),
# SOURCES (source addresses, default 4: under the per-peer cap), PINNED (default 4: the servers
# run on CPUs 0..PINNED-1, nginx with that many workers, the client on the CPUs after them),
# BASELINE=path/to/other/quillmere adds that build beside the first, on the same cores; KINDS
# (default all: h1-new h1-after h2c tls-h1 tls-h2) picks the kinds. KB: 1,000 bytes.
set -euo pipefail
here="$(cd "$(dirname "$0")/../.." && pwd)"
"$here/scripts/install-deps.sh" --bench
. "$here/bench/ports.sh"
. "$here/bench/http/common.sh"
bench_binary "${1:-}"
for tool in nginx python3 taskset; do
  command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] || { echo "missing $tool" >&2; exit 1; }
done
COUNT="${COUNT:-2000}"
SOURCES="${SOURCES:-4}"
PINNED="${PINNED:-4}"
BASELINE="${BASELINE:-}"
KINDS="${KINDS:-h1-new h1-after h2c tls-h1 tls-h2}"
WARMUP=16
[ "$COUNT" -ge 1 ] && [ "$COUNT" -le 10000 ] || { echo "COUNT must be 1..10000" >&2; exit 1; }
bench_pinning "$PINNED"
base=""
if [ -n "$BASELINE" ]; then
  base="$(realpath -m "$BASELINE")"
  [ -x "$base" ] || { echo "no baseline binary at $base" >&2; exit 1; }
fi
# Every server and the client hold a descriptor per connection.
ulimit -n "$(( $(ulimit -Hn) < 65536 ? $(ulimit -Hn) : 65536 ))"

bench_scratch

rss_kb() {  # the summed VmRSS (kB) of the processes given
  local total=0 p kb
  for p in "$@"; do
    kb=$(awk '/^VmRSS:/ {print $2}' "/proc/$p/status" 2>/dev/null || echo 0)
    total=$((total + ${kb:-0}))
  done
  echo "$total"
}
nginx_workers_of() { ps -o pid= --ppid "$1" | tr -d ' '; }

# Holds $3 connections of kind $2 to port $1 open and prints the growth of `rss_of`'s figure, in
# bytes per connection. `rss_of` is the name of a function printing the RSS to watch (kB).
hold() {
  local port="$1" kind="$2" count="$3" rss_of="$4" before after line
  before=$("$rss_of")
  coproc CLIENT { exec "${client_pin[@]}" python3 "$here/bench/http/idle_client.py" 127.0.0.1 "$port" "$kind" "$count" "$SOURCES"; }
  local client_pid=$CLIENT_PID out=${CLIENT[0]} in=${CLIENT[1]}
  read -r line <&"$out" || { echo "client failed for $kind on port $port" >&2; exit 1; }
  sleep 1  # the server takes the last connections in
  after=$("$rss_of")
  echo close >&"$in"
  wait "$client_pid" || true
  awk -v a="$after" -v b="$before" -v n="$count" 'BEGIN { printf "%.2f", (a - b) * 1024 / n / 1000 }'
}

# One kind on fresh servers: ours (then the baseline), and nginx, each warmed up first.
measure_kind() {  # $1 = kind, $2 = tls true|false
  local kind="$1" tls="$2" dir="$work/$1" ours theirs="-" ngx port ng_port
  qm_pid_rss() { rss_kb "$qm_pid"; }
  ng_rss() { rss_kb $(nginx_workers_of "$ng_pid"); }

  port=$(free_port); start_server "$tls" "$port" "$dir/ours"; qm_pid=${pids[-1]}
  hold "$port" "$kind" "$WARMUP" qm_pid_rss >/dev/null
  ours=$(hold "$port" "$kind" "$COUNT" qm_pid_rss)
  kill "$qm_pid"; wait "$qm_pid" 2>/dev/null || true
  if [ -n "$base" ]; then
    port=$(free_port); start_server "$tls" "$port" "$dir/base" "$base"; qm_pid=${pids[-1]}
    hold "$port" "$kind" "$WARMUP" qm_pid_rss >/dev/null
    theirs=$(hold "$port" "$kind" "$COUNT" qm_pid_rss)
    kill "$qm_pid"; wait "$qm_pid" 2>/dev/null || true
  fi
  start_nginx "$cert_dir" "$dir/nginx"
  case "$kind" in h1-*) ng_port=$ng_h1 ;; h2c) ng_port=$ng_plain ;; *) ng_port=$ng_tls ;; esac
  hold "$ng_port" "$kind" "$WARMUP" ng_rss >/dev/null
  ngx=$(hold "$ng_port" "$kind" "$COUNT" ng_rss)
  kill "$ng_pid"; wait "$ng_pid" 2>/dev/null || true
  printf '%-34s %12s %12s %12s %8s\n' "$3" "$ours" "$theirs" "$ngx" \
    "$(awk -v a="$ours" -v b="$ngx" 'BEGIN { if (b > 0) printf "%.1fx", a / b; else print "-" }')"
}

# A certificate for nginx: the one a TLS server of ours makes on its first start.
cert_port=$(free_port); start_server true "$cert_port" "$work/cert"; kill "${pids[-1]}"; wait "${pids[-1]}" 2>/dev/null || true
cert_dir="$work/cert/tls"

echo "servers on CPUs 0-$((PINNED - 1)) (nginx: $PINNED workers), the client on CPUs $PINNED-$(($(nproc --all) - 1)); $COUNT connections a kind"
echo "this build: $bin"
[ -n "$base" ] && echo "baseline:   $base"
printf '%-34s %12s %12s %12s %8s\n' "KB per idle connection" "this build" "baseline" "nginx" "ratio"
for kind in $KINDS; do
  case "$kind" in
    h1-new) measure_kind h1-new false "HTTP/1.1, nothing sent" ;;
    h1-after) measure_kind h1-after false "HTTP/1.1, after one request" ;;
    h2c) measure_kind h2c false "h2c, after preface and SETTINGS" ;;
    tls-h1) measure_kind tls-h1 true "TLS HTTP/1.1, after the handshake" ;;
    tls-h2) measure_kind tls-h2 true "TLS HTTP/2, after preface, SETTINGS" ;;
    *) echo "unknown kind $kind" >&2; exit 1 ;;
  esac
done
