#!/usr/bin/env bash
# Load on vesk-server over loopback with wrk: a static page and the user
# list (/vesk.dll?OWho), on kept-alive connections, then the static page
# with a new connection per request. Prints requests per second and the
# latency percentiles of each run. The server is pinned to cores 0 to
# SERVER_THREADS-1, wrk to the WRK_THREADS cores after them.
#
#   bench/server_load.sh [BUILD_DIR]     (default: build)
#
# Environment: DURATION (5s), CONNECTIONS (256), WRK_THREADS (4),
# SERVER_THREADS (4).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
server="$build/vesk-server"
duration="${DURATION:-5s}"
connections="${CONNECTIONS:-256}"
wrk_threads="${WRK_THREADS:-4}"
server_threads="${SERVER_THREADS:-4}"
server_cpus="0-$((server_threads - 1))"
wrk_cpus="$server_threads-$((server_threads + wrk_threads - 1))"

command -v wrk >/dev/null || { echo "server_load: needs wrk (apt-get install wrk)" >&2; exit 1; }
command -v taskset >/dev/null || { echo "server_load: needs taskset" >&2; exit 1; }
[[ -x "$server" ]] || { echo "server_load: no $server; build it first" >&2; exit 1; }

work="$(mktemp -d)"
server_pid=""
cleanup() {
  if [[ -n "$server_pid" ]]; then
    kill -TERM "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

args=(--bind 127.0.0.1 --port 0 --max-connections 20000 --threads "$server_threads")
# Its own working folder: no pendaro.cfg is read.
(cd "$work" && exec taskset -c "$server_cpus" "$server" "${args[@]}") >"$work/out" 2>"$work/err" &
server_pid=$!
url=""
for _ in $(seq 100); do
  url="$(sed -n 's|^vesk-server listening on \(http://[^ ]*/\)$|\1|p' "$work/out")"
  [[ -n "$url" ]] && break
  sleep 0.05
done
[[ -n "$url" ]] || { echo "server_load: vesk-server did not start:" >&2; cat "$work/err" >&2; exit 1; }

run() {
  local name="$1" target="$2"
  shift 2
  local report
  report="$(taskset -c "$wrk_cpus" wrk -t"$wrk_threads" -c"$connections" -d"$duration" --latency "$@" "$url$target")"
  if grep -q "Non-2xx\|Socket errors" <<<"$report"; then
    echo "$report" | grep "Non-2xx\|Socket errors" | sed "s/^/$name: /" >&2
  fi
  awk -v name="$name" '
    /Requests\/sec/ { rps = $2 }
    /^ +50%/ { p50 = $2 } /^ +99%/ { p99 = $2 }
    END { printf "%-28s %12s req/s   p50 %8s   p99 %8s\n", name, rps, p50, p99 }' <<<"$report"
}

echo "vesk-server at $url on cores $server_cpus, wrk on $wrk_cpus: $connections connections, $duration each"
run "static chat.htm" "chat.htm"
run "module OWho" "vesk.dll?OWho"
run "static, connection per req" "chat.htm" -H "Connection: close"
