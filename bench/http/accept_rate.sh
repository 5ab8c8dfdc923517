#!/usr/bin/env bash
# New connections per second, one request per connection, of the server next to nginx (as run.sh
# starts it) and, with BASELINE, another build, all pinned to the same cores: plain HTTP/1.1 with
# wrk ("Connection: close", so every request opens a connection), and full TLS 1.3 handshakes
# with bench_handshakes (a new session every time, none resumed: wrk would resume them).
# Usage: bench/http/accept_rate.sh [path/to/quillmere]   (default: build/bench/quillmere, built
# with bench_handshakes when either is missing)
# The servers run on CPUs 0..PINNED-1 (default 2; nginx with as many workers) and the load
# generators on all the other CPUs, so that the load has more cores than the servers; each figure
# comes with the load generator's CPU use (100 = one core), which shows whether it was saturated.
# Each of ROUNDS rounds (default 3) measures every server in turn, the order rotating from round to
# round so that load from outside the run falls on all alike; the medians and ratios follow. Each
# figure also comes with the server's CPU time per connection (its processes' user and system time
# over the connections made), which load from outside the run disturbs far less than the rates.
# Environment: DURATION (s per measurement, default 5), CONNS (wrk connections, default 64),
# THREADS (wrk threads, default: one per load CPU), TLS_CLIENTS (handshake client threads, default
# 64), BASELINE=path/to/other/quillmere. Talks to 127.0.0.1 only.
set -euo pipefail
here="$(cd "$(dirname "$0")/../.." && pwd)"
"$here/scripts/install-deps.sh" --bench
bin="$(realpath -m "${1:-$here/build/bench/quillmere}")"
handshakes="$here/build/bench/bench/http/bench_handshakes"
if [ ! -x "$bin" ] || [ ! -x "$handshakes" ]; then
  cmake -S "$here" -B "$here/build/bench" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQM_TESTS=OFF >/dev/null
  cmake --build "$here/build/bench" --target quillmere bench_handshakes -j4 >/dev/null
  [ -x "$bin" ] || bin="$here/build/bench/quillmere"
fi
for tool in wrk nginx; do
  command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] || { echo "missing $tool" >&2; exit 1; }
done
[ -x /usr/bin/time ] || { echo "missing /usr/bin/time" >&2; exit 1; }
PINNED="${PINNED:-2}"
DURATION="${DURATION:-5}"
CONNS="${CONNS:-64}"
THREADS="${THREADS:-$(($(nproc --all) - PINNED))}"
TLS_CLIENTS="${TLS_CLIENTS:-64}"
ROUNDS="${ROUNDS:-3}"
BASELINE="${BASELINE:-}"

. "$here/bench/ports.sh"
. "$here/bench/http/common.sh"
bench_pinning "$PINNED"
bench_scratch

# Each server measured: its name, its plain HTTP/1.1 port and process, its TLS port and process.
names=(quillmere) plain_port=() plain_pid=() tls_port=() tls_pid=()
p=$(free_port); start_server false "$p" "$work/plain"; plain_port+=("$p"); plain_pid+=("${pids[-1]}")
p=$(free_port); start_server true "$p" "$work/tls"; tls_port+=("$p"); tls_pid+=("${pids[-1]}")
if [ -n "$BASELINE" ]; then
  base="$(realpath -m "$BASELINE")"
  [ -x "$base" ] || { echo "no baseline binary at $base" >&2; exit 1; }
  names+=(baseline)
  p=$(free_port); start_server false "$p" "$work/base-plain" "$base"; plain_port+=("$p"); plain_pid+=("${pids[-1]}")
  p=$(free_port); start_server true "$p" "$work/base-tls" "$base"; tls_port+=("$p"); tls_pid+=("${pids[-1]}")
fi
start_nginx "$work/tls/tls" "$work/nginx"
names+=(nginx) plain_port+=("$ng_h1") tls_port+=("$ng_tls") plain_pid+=("${pids[-1]}") tls_pid+=("${pids[-1]}")
echo "this build: $bin"
[ -n "$BASELINE" ] && echo "baseline:   $base"
echo "nginx:      $NGINX ($nginx_workers workers)"

# Each prints: connections per second, the load generator's CPU %, and its failures.
plain_rate() {  # $1 = port
  local out
  out=$(/usr/bin/time -f 'cpu %P' "${client_pin[@]}" wrk -t"$THREADS" -c"$CONNS" -d"${DURATION}s" \
          -H 'Connection: close' "http://127.0.0.1:$1/" 2>&1)
  awk '/Requests\/sec/ { rate = $2 } /^cpu/ { sub("%", "", $2); cpu = $2 }
       /Socket errors/ { sub(/^ *Socket errors: /, ""); gsub(/ /, ""); errors = $0 }
       END { print rate, cpu, (errors == "" ? "none" : errors) }' <<<"$out"
}
tls_rate() {  # $1 = port
  local rate failed resumed cpu
  read -r rate failed resumed cpu < <("${client_pin[@]}" "$handshakes" "$1" "$TLS_CLIENTS" "$DURATION")
  echo "$rate $cpu failed=$failed,resumed=$resumed"
}

# CPU time used so far, in clock ticks, by process $1 and its children (nginx's workers).
tick_us=$((1000000 / $(getconf CLK_TCK)))
cpu_ticks() {
  local total=0 p
  for p in "$1" $(pgrep -P "$1" || true); do
    total=$((total + $(awk '{ print $14 + $15 }' "/proc/$p/stat" 2>/dev/null || echo 0)))
  done
  echo "$total"
}

printf '%-6s %-10s %6s %12s %10s %8s  %s\n' "mode" "server" "round" "conn/s" "cpu us/c" "load %" "load failures"
declare -A rates costs
measure() {  # $1 = mode, $2 = measuring function, $3 = name of the port array, $4 = of the pid array
  local -n ports="$3" procs="$4"
  local n=${#names[@]} r k i figures before cost
  for r in $(seq 1 "$ROUNDS"); do
    for k in $(seq 0 $((n - 1))); do
      i=$(((k + r - 1) % n))
      before=$(cpu_ticks "${procs[$i]}")
      read -r -a figures < <("$2" "${ports[$i]}")
      cost=$(awk -v t=$(($(cpu_ticks "${procs[$i]}") - before)) -v us="$tick_us" -v r="${figures[0]}" -v d="$DURATION" \
               'BEGIN { if (r > 0) printf "%.1f", t * us / (r * d); else print "-" }')
      rates[$1,${names[$i]}]+="${figures[0]} "
      costs[$1,${names[$i]}]+="$cost "
      printf '%-6s %-10s %6s %12s %10s %8s  %s\n' "$1" "${names[$i]}" "$r" "${figures[0]}" "$cost" "${figures[1]}" "${figures[2]}"
    done
  done
}
measure plain plain_rate plain_port plain_pid
measure tls tls_rate tls_port tls_pid

echo
echo "medians; the ratios of CPU per connection are nginx's (or the baseline's) over this server's"
printf '%-6s %-10s %12s %8s %8s %10s %8s %8s\n' "mode" "server" "conn/s" "/nginx" "/base" "cpu us/c" "/nginx" "/base"
for mode in plain tls; do
  ng=$(echo "${rates[$mode,nginx]}" | median); ngc=$(echo "${costs[$mode,nginx]}" | median)
  bl=""; blc=""
  [ -n "$BASELINE" ] && bl=$(echo "${rates[$mode,baseline]}" | median) && blc=$(echo "${costs[$mode,baseline]}" | median)
  for name in "${names[@]}"; do
    m=$(echo "${rates[$mode,$name]}" | median); c=$(echo "${costs[$mode,$name]}" | median)
    printf '%-6s %-10s %12s %8s %8s %10s %8s %8s\n' "$mode" "$name" "$m" "$(ratio "$m" "$ng")" \
      "$([ -n "$bl" ] && ratio "$m" "$bl" || echo -)" "$c" "$(ratio "$ngc" "$c")" \
      "$([ -n "$blc" ] && ratio "$blc" "$c" || echo -)"
  done
done
