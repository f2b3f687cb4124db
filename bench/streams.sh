#!/usr/bin/env bash
# What an open event stream costs vesk-server: opens STREAMS pending
# responses (the probe module's await-error, which holds each open until
# the stop), then prints the server's resident memory and the kernel's TCP
# buffer memory before and after, per stream.
#
#   bench/streams.sh [BUILD_DIR]     (default: build; a build with tests)
#
# Environment: STREAMS (2000), SERVER_THREADS (2). Needs python3.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
streams="${STREAMS:-2000}"
threads="${SERVER_THREADS:-2}"
probe="$build/tests/server/probe_module.so"
[[ -f "$probe" ]] || { echo "no $probe: build with tests" >&2; exit 1; }
work="$(mktemp -d)"
trap 'kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; rm -rf "$work"' EXIT

cd "$work"
"$build/vesk-server" --port 0 --threads "$threads" --module "$probe" --site "$build/site" \
  --max-connections $((streams + 100)) --max-connections-per-address $((streams + 100)) >out.txt 2>err.txt &
pid=$!
for _ in $(seq 100); do grep -q "listening on" out.txt && break; sleep 0.05; done
port="$(sed -n 's|.*listening on http://[^ ]*:\([0-9]*\)/.*|\1|p' out.txt)"

rss_kb() { awk '/^VmRSS/ { print $2 }' /proc/"$pid"/status; }
tcp_kb() { awk -v page="$(getconf PAGESIZE)" '/^TCP:/ { for (i = 1; i < NF; i++) if ($i == "mem") print $(i + 1) * page / 1024 }' /proc/net/sockstat; }

python3 - "$port" "$streams" "$pid" <<'PY' &
import socket, sys, time
port, count = int(sys.argv[1]), int(sys.argv[2])
held = []
for _ in range(count):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"GET /vesk.dll?await-error HTTP/1.1\r\nHost: localhost\r\n\r\n")
    held.append(s)
for s in held:
    data = b""
    while b"\r\n\r\n" not in data:
        data += s.recv(4096)
open("opened", "w").close()
time.sleep(3600)
PY
client=$!
rss_before="$(rss_kb)" tcp_before="$(tcp_kb)"
until [[ -f opened ]]; do sleep 0.1; done
sleep 1
rss_after="$(rss_kb)" tcp_after="$(tcp_kb)"
kill "$client"
echo "$streams open streams, $threads threads"
echo "server rss: $rss_before kB before, $rss_after kB open: $(( (rss_after - rss_before) * 1024 / streams )) bytes a stream"
echo "kernel TCP memory (both ends): $tcp_before kB before, $tcp_after kB open"
