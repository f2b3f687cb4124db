#!/usr/bin/env bash
# vesk-server against nginx serving the same bytes, over loopback with wrk:
# the login page (a static file for both), and the user list, which
# vesk-server makes in the module on every request while nginx serves a
# copy of that very answer from a file. Both get the same worker count.
#
#   bench/compare_nginx.sh [BUILD_DIR]     (default: build)
#
# Environment: DURATION (5s), CONNECTIONS (256), WRK_THREADS (4),
# WORKERS (one per core). Needs wrk and nginx (apt-get install wrk nginx).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
server="$build/vesk-server"
duration="${DURATION:-5s}"
connections="${CONNECTIONS:-256}"
wrk_threads="${WRK_THREADS:-4}"
workers="${WORKERS:-$(nproc)}"

for tool in wrk nginx; do
  command -v "$tool" >/dev/null || [[ -x "/usr/sbin/$tool" ]] ||
    { echo "compare_nginx: needs $tool (apt-get install wrk nginx)" >&2; exit 1; }
done
nginx_bin="$(command -v nginx || echo /usr/sbin/nginx)"
[[ -x "$server" ]] || { echo "compare_nginx: no $server; build it first" >&2; exit 1; }

work="$(mktemp -d)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# vesk-server in a folder of its own (no pendaro.cfg), on a free port.
mkdir -p "$work/vesk"
(cd "$work/vesk" && exec "$server" --port 0 --threads "$workers" --max-connections 20000) \
  >"$work/vesk.out" 2>"$work/vesk.err" &
pids+=($!)
vesk_port=""
for _ in $(seq 100); do
  vesk_port="$(sed -n 's|^vesk-server listening on http://[^:]*:\([0-9]*\)/$|\1|p' "$work/vesk.out")"
  [[ -n "$vesk_port" ]] && break
  sleep 0.05
done
[[ -n "$vesk_port" ]] || { echo "compare_nginx: vesk-server did not start" >&2; cat "$work/vesk.err" >&2; exit 1; }

# The module's answer, byte for byte, for nginx to serve from a file.
fetch_body() {
  exec 3<>"/dev/tcp/127.0.0.1/$1"
  printf 'GET %s HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n' "$2" >&3
  sed '1,/^\r$/d' <&3
  exec 3<&-
}
mkdir -p "$work/www"
chmod 755 "$work" "$work/www"  # nginx's workers run as another user
cp "$build/site/chat.htm" "$work/www/chat.htm"
fetch_body "$vesk_port" "/vesk.dll?OWho" >"$work/www/owho.htm"

# nginx on the next free port from 18080.
nginx_port=18080
while (exec 3<>"/dev/tcp/127.0.0.1/$nginx_port") 2>/dev/null; do nginx_port=$((nginx_port + 1)); done
cat >"$work/nginx.conf" <<CONF
worker_processes $workers;
pid $work/nginx.pid;
error_log $work/nginx.err;
events { worker_connections 20000; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  types { text/html htm; }
  charset_types text/html;
  server {
    charset euc-kr;
    listen 127.0.0.1:$nginx_port reuseport;
    root $work/www;
    add_header Cache-Control no-store;
  }
}
CONF
"$nginx_bin" -c "$work/nginx.conf" -p "$work" -g 'daemon off;' &
pids+=($!)
for _ in $(seq 100); do
  (exec 3<>"/dev/tcp/127.0.0.1/$nginx_port") 2>/dev/null && break
  sleep 0.05
done

run() {
  local name="$1" url="$2"
  shift 2
  wrk -t"$wrk_threads" -c"$connections" -d"$duration" --latency "$@" "$url" |
    awk -v name="$name" '
      /Requests\/sec/ { rps = $2 }
      /Non-2xx/ { bad = " (" $NF " non-2xx)" }
      /^ +50%/ { p50 = $2 } /^ +99%/ { p99 = $2 }
      END { printf "%-34s %12s req/s   p50 %8s   p99 %8s%s\n", name, rps, p50, p99, bad }'
}

echo "$workers workers each, $connections connections, $duration a run"
echo "user list: $(wc -c <"$work/www/owho.htm") bytes; login page: $(wc -c <"$work/www/chat.htm") bytes"
run "vesk-server  chat.htm" "http://127.0.0.1:$vesk_port/chat.htm"
run "nginx        chat.htm" "http://127.0.0.1:$nginx_port/chat.htm"
run "vesk-server  vesk.dll?OWho" "http://127.0.0.1:$vesk_port/vesk.dll?OWho"
run "nginx        owho.htm (same bytes)" "http://127.0.0.1:$nginx_port/owho.htm"
run "vesk-server  chat.htm, new conn" "http://127.0.0.1:$vesk_port/chat.htm" -H "Connection: close"
run "nginx        chat.htm, new conn" "http://127.0.0.1:$nginx_port/chat.htm" -H "Connection: close"
