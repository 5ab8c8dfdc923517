#!/usr/bin/env bash
# Requests per second of the server's GET / next to a minimal nginx answering a fixed small body,
# in the same run: wrk for HTTP/1.1 (plain and TLS), h2load for HTTP/2 (prior knowledge and TLS).
# Usage: bench/http/run.sh [path/to/quillmere]   (default: build/bench/quillmere, built if missing)
# Talks to 127.0.0.1 only. Environment: DURATION (s, default 10), CONNS (default 64), THREADS (4).
# Pinned mode, PINNED=N: the server and nginx both run on CPUs 0..N-1 (taskset; nginx with N
# workers) and the load generators on the CPUs after them, so both servers get the same cores.
# BASELINE=path/to/other/quillmere adds that build beside the first, on the same cores, measured
# in turn with it ROUNDS times (default 3; the order alternates each round, so that load from
# outside the run falls on both alike), and prints each round and the ratio of the medians.
set -euo pipefail
here="$(cd "$(dirname "$0")/../.." && pwd)"
"$here/scripts/install-deps.sh" --bench
. "$here/bench/ports.sh"
. "$here/bench/http/common.sh"
bench_binary "${1:-}"
for tool in wrk h2load nginx openssl; do
  command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] || { echo "missing $tool" >&2; exit 1; }
done
DURATION="${DURATION:-10}"
CONNS="${CONNS:-64}"
THREADS="${THREADS:-4}"
PINNED="${PINNED:-}"
BASELINE="${BASELINE:-}"
ROUNDS="${ROUNDS:-3}"
bench_pinning "$PINNED"

bench_scratch

qm_plain=$(free_port); start_server false "$qm_plain" "$work/plain"
qm_tls=$(free_port); start_server true "$qm_tls" "$work/tls"

# nginx: the same certificate, a fixed answer of the same shape (303, empty body).
start_nginx "$work/tls/tls" "$work/nginx"

rps_wrk() { "${client_pin[@]}" wrk -t"$THREADS" -c"$CONNS" -d"${DURATION}s" "$1" 2>/dev/null | awk '/Requests\/sec/ {print $2}'; }
rps_h2() {
  "${client_pin[@]}" h2load -t"$THREADS" -c"$CONNS" -m 32 -D "$DURATION" $2 "$1" 2>/dev/null |
    awk '/^finished in/ {gsub(",", "", $4); print $4}'
}

if [ -n "$BASELINE" ]; then
  base="$(realpath -m "$BASELINE")"
  [ -x "$base" ] || { echo "no baseline binary at $base" >&2; exit 1; }
  base_plain=$(free_port); start_server false "$base_plain" "$work/base-plain" "$base"
  base_tls=$(free_port); start_server true "$base_tls" "$work/base-tls" "$base"
  echo "this build: $bin"
  echo "baseline:   $base"
  printf '%-22s %6s %14s %14s\n' "mode" "round" "this r/s" "baseline r/s"
  side_by_side() {  # $1 = mode, $2 = measuring function, $3 = this build's URL, $4 = the baseline's URL
    local ours=() theirs=() a b
    for r in $(seq 1 "$ROUNDS"); do
      if [ $((r % 2)) -eq 1 ]; then a=$("$2" "$3"); b=$("$2" "$4"); else b=$("$2" "$4"); a=$("$2" "$3"); fi
      ours+=("$a"); theirs+=("$b")
      printf '%-22s %6s %14s %14s\n' "$1" "$r" "$a" "$b"
    done
    local ma mb
    ma=$(echo "${ours[*]}" | median); mb=$(echo "${theirs[*]}" | median)
    printf '%-22s %6s %14s %14s  ratio %s\n' "$1" "median" "$ma" "$mb" \
      "$(ratio "$ma" "$mb")"
  }
  rps_h2c() { rps_h2 "$1" ""; }
  side_by_side "HTTP/1.1 plain (wrk)" rps_wrk "http://127.0.0.1:$qm_plain/" "http://127.0.0.1:$base_plain/"
  side_by_side "HTTP/1.1 TLS (wrk)" rps_wrk "https://127.0.0.1:$qm_tls/" "https://127.0.0.1:$base_tls/"
  side_by_side "HTTP/2 h2c (h2load)" rps_h2c "http://127.0.0.1:$qm_plain/" "http://127.0.0.1:$base_plain/"
  side_by_side "HTTP/2 TLS (h2load)" rps_h2c "https://127.0.0.1:$qm_tls/" "https://127.0.0.1:$base_tls/"
  exit 0
fi

printf '%-22s %14s %14s %8s\n' "mode" "quillmere r/s" "nginx r/s" "ratio"
row() {
  local ratio
  ratio=$(awk -v a="$2" -v b="$3" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }')
  printf '%-22s %14s %14s %8s\n' "$1" "$2" "$3" "$ratio"
}
row "HTTP/1.1 plain (wrk)" "$(rps_wrk "http://127.0.0.1:$qm_plain/")" "$(rps_wrk "http://127.0.0.1:$ng_h1/")"
row "HTTP/1.1 TLS (wrk)" "$(rps_wrk "https://127.0.0.1:$qm_tls/")" "$(rps_wrk "https://127.0.0.1:$ng_tls/")"
row "HTTP/2 h2c (h2load)" "$(rps_h2 "http://127.0.0.1:$qm_plain/" "")" "$(rps_h2 "http://127.0.0.1:$ng_plain/" "")"
row "HTTP/2 TLS (h2load)" "$(rps_h2 "https://127.0.0.1:$qm_tls/" "")" "$(rps_h2 "https://127.0.0.1:$ng_tls/" "")"
