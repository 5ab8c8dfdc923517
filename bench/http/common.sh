# Sourced by the HTTP benchmarks: the pinning, a scratch directory, starting the server under test
# and a minimal nginx beside it, and the figures' helpers. Needs from the caller: $here (the source
# tree) and bench/ports.sh sourced.

NGINX="$(command -v nginx || echo /usr/sbin/nginx)"

# Pinned mode, $1 = N (empty: no pinning): servers on CPUs 0..N-1 (nginx with N workers), load
# generators on the CPUs after them. Sets server_pin and client_pin (taskset prefixes, or empty)
# and nginx_workers.
bench_pinning() {
  server_pin=()
  client_pin=()
  nginx_workers=auto
  [ -n "${1:-}" ] || return 0
  local cpus
  cpus=$(nproc --all)
  command -v taskset >/dev/null || { echo "missing taskset" >&2; exit 1; }
  [ "$1" -ge 1 ] && [ "$1" -lt "$cpus" ] || { echo "PINNED must be 1..$((cpus - 1))" >&2; exit 1; }
  server_pin=(taskset -c "0-$(($1 - 1))")
  client_pin=(taskset -c "$1-$((cpus - 1))")
  nginx_workers="$1"
  echo "pinned: servers on CPUs 0-$(($1 - 1)), load generators on CPUs $1-$((cpus - 1))"
}

# Sets bin to the binary measured: $1, or build/bench/quillmere, built (Release) when missing.
bench_binary() {
  bin="$(realpath -m "${1:-$here/build/bench/quillmere}")"
  if [ ! -x "$bin" ]; then
    cmake -S "$here" -B "$here/build/bench" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQM_TESTS=OFF >/dev/null
    cmake --build "$here/build/bench" --target quillmere -j4 >/dev/null
    bin="$here/build/bench/quillmere"
  fi
}

# Sets work (a scratch directory) and pids (the processes started), both cleaned up at exit.
bench_scratch() {
  work="$(mktemp -d)"
  pids=()
  trap bench_cleanup EXIT
}
bench_cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}

start_server() {  # $1 = tls true|false, $2 = port, $3 = home, $4 = binary (default: $bin)
  mkdir -p "$3"
  printf '[server]\naddress = "127.0.0.1"\nport = %s\ntls = %s\n' "$2" "$1" > "$3/config.toml"
  (cd "$3" && QUILLMERE_HOME="$3" QUILLMERE_CONFIG="$3/config.toml" QUILLMERE_LOG=warn NO_COLOR=1 \
     exec "${server_pin[@]}" "${4:-$bin}" >"$3/out.log" 2>&1) &
  pids+=($!)
  wait_port "$2"
}

# nginx answering GET / with a fixed 303 (empty body), with the certificate and key in $1 (a
# directory holding cert.pem and key.pem), TLS 1.2 and 1.3 as the server offers; its directory is $2. Sets ng_plain (HTTP/2 with prior
# knowledge), ng_h1 (HTTP/1.1) and ng_tls (TLS, ALPN h2 or http/1.1), and ng_pid.
start_nginx() {
  local dir="$2"
  mkdir -p "$dir"
  cp "$1/cert.pem" "$1/key.pem" "$dir/"
  ng_plain=$(free_port); ng_tls=$(free_port); ng_h1=$(free_port)
  # nginx's plain listener with "http2" speaks only HTTP/2; a second one serves HTTP/1.1.
  cat > "$dir/nginx.conf" <<CONF
worker_processes $nginx_workers;
pid $dir/nginx.pid;
error_log $dir/nginx-error.log;
daemon off;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $dir/nginx-body;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$ng_plain http2;
    listen 127.0.0.1:$ng_tls ssl http2;
    listen 127.0.0.1:$ng_h1;
    ssl_protocols TLSv1.2 TLSv1.3;
    ssl_certificate $dir/cert.pem;
    ssl_certificate_key $dir/key.pem;
    location = / { return 303 /gui/; }
  }
}
CONF
  "${server_pin[@]}" "$NGINX" -c "$dir/nginx.conf" -p "$dir" 2>"$dir/nginx-start.log" &
  ng_pid=$!
  pids+=($ng_pid)
  wait_port "$ng_plain"; wait_port "$ng_tls"; wait_port "$ng_h1"
}

median() { tr ' ' '\n' | grep . | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.3f", a / b; else print "-" }'; }
