# Sourced by the bench/http scripts: the pinning, the servers they start and the figures' helpers.
# Expects $here (the source tree) and PINNED (empty: no pinning). Sets $work, a scratch directory
# removed at exit with every process started here.
. "$here/bench/ports.sh"

work="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

NGINX="$(command -v nginx || echo /usr/sbin/nginx)"

# Pinned mode, PINNED=N: servers on CPUs 0..N-1 (nginx with N workers), load generators on the rest.
server_pin=()
client_pin=()
nginx_workers=auto
if [ -n "${PINNED:-}" ]; then
  cpus=$(nproc --all)
  command -v taskset >/dev/null || { echo "missing taskset" >&2; exit 1; }
  [ "$PINNED" -ge 1 ] && [ "$PINNED" -lt "$cpus" ] || { echo "PINNED must be 1..$((cpus - 1))" >&2; exit 1; }
  server_pin=(taskset -c "0-$((PINNED - 1))")
  client_pin=(taskset -c "$PINNED-$((cpus - 1))")
  nginx_workers="$PINNED"
  echo "pinned: servers on CPUs 0-$((PINNED - 1)), load generators on CPUs $PINNED-$((cpus - 1))"
fi

start_server() {  # $1 = tls true|false, $2 = port, $3 = home, $4 = binary (default: $bin)
  mkdir -p "$3"
  printf '[server]\naddress = "127.0.0.1"\nport = %s\ntls = %s\n' "$2" "$1" > "$3/config.toml"
  (cd "$3" && QUILLMERE_HOME="$3" QUILLMERE_CONFIG="$3/config.toml" QUILLMERE_LOG=warn NO_COLOR=1 \
     exec "${server_pin[@]}" "${4:-$bin}" >"$3/out.log" 2>&1) &
  pids+=($!)
  wait_port "$2"
}

# nginx with the certificate of the TLS server whose home is $1 and a fixed answer of the same
# shape as the server's GET / (303, empty body), TLS 1.2 and 1.3 as the server offers: HTTP/2 on
# $ng_plain, TLS (HTTP/2 or HTTP/1.1 by ALPN) on $ng_tls, HTTP/1.1 on $ng_h1.
start_nginx() {
  ng_plain=$(free_port); ng_tls=$(free_port); ng_h1=$(free_port)
  cp "$1/tls/cert.pem" "$1/tls/key.pem" "$work/"
  cat > "$work/nginx.conf" <<CONF
worker_processes $nginx_workers;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
daemon off;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work/nginx-body;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$ng_plain http2;
    listen 127.0.0.1:$ng_tls ssl http2;
    listen 127.0.0.1:$ng_h1;
    ssl_protocols TLSv1.2 TLSv1.3;
    ssl_certificate $work/cert.pem;
    ssl_certificate_key $work/key.pem;
    location = / { return 303 /gui/; }
  }
}
CONF
  "${server_pin[@]}" "$NGINX" -c "$work/nginx.conf" -p "$work" 2>"$work/nginx-start.log" &
  pids+=($!)
  wait_port "$ng_plain"; wait_port "$ng_tls"; wait_port "$ng_h1"
}

median() { tr ' ' '\n' | grep . | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.3f", a / b; else print "-" }'; }
