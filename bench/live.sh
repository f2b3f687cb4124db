#!/usr/bin/env bash
# The live room against the frames, with build/live_load:
#  1. post to display: VIEWERS viewers of one room's event stream and one
#     poster posting a line every 100 ms; p50/p99 from sending the post to
#     each viewer's `line` event carrying it, straight to vesk-server and
#     through nginx (the operating guide's proxy settings for the stream);
#     then frames viewers reloading their message frame every 4 s, timed to
#     the first reload that shows the line;
#  2. the server's resident memory and the kernel's TCP memory (its
#     buffers, /proc/net/sockstat, and its socket objects, /proc/slabinfo)
#     per open stream, MEM_STREAMS streams over a site of MEM_ROOMS rooms;
#  3. the server's CPU time per posted line with the viewers' streams open,
#     and with none;
#  4. requests a second of VIEWERS idle users: frames (message frame every
#     4 s, user list every 15 s) against live (one open stream each).
#
#   bench/live.sh [BUILD]      (default: build)
#
# Environment: VIEWERS (70), RUN_SECONDS (30, each latency run),
# IDLE_SECONDS (60, each idle run), MEM_ROOMS (100), MEM_USERS (50 a room),
# MEM_STREAMS (10000). A room takes at most 60 users, so VIEWERS above 60
# share the stays (a second tab of the same user), and so do MEM_STREAMS
# above MEM_ROOMS x MEM_USERS. Every user enters from an address of its own
# 127.x.y.z. The server runs on cores 0-1 with 2 threads, nginx on 2, the
# load generator on 3-4.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
source "$root/bench/common.sh"
bench_need taskset nginx
live="$build/live_load"
[[ -x "$live" ]] || bench_die "no $live; build with the default preset (it turns the benchmarks on)"

viewers="${VIEWERS:-70}"
run_seconds="${RUN_SECONDS:-30}"
idle_seconds="${IDLE_SECONDS:-60}"
mem_rooms="${MEM_ROOMS:-100}"
mem_users="${MEM_USERS:-50}"
mem_streams="${MEM_STREAMS:-10000}"
users=$((viewers < 60 ? viewers : 60))
server_cpus=0-1
nginx_cpus=2
load_cpus=3-4

# Flood control off, so every posted line is accepted; the room as large as
# it goes.
vesk_limits=(--flood-lines 0)
room_args=(--capacity 60 --max-connections-per-address 256)

runs=0
# live NAME ARGS...: a fresh server, then live_load against it; prints the
# figures and sets `line` to them.
live() {
  local name="$1"
  shift
  runs=$((runs + 1))
  start_vesk "$name$runs" 2 "$server_cpus" "${room_args[@]}" "${server_extra[@]}" >/dev/null
  line="$(taskset -c "$load_cpus" "$live" --port "$vesk_port" --metrics-port "$vesk_port" --pid "$vesk_pid" "$@")" ||
    bench_die "$name: live_load failed: $line"
  echo "  $line"
  stop_pid "$vesk_pid"
}
server_extra=()

echo "(vesk-server ${vesk_limits[*]} ${room_args[*]}: flood limit off, every posted line is accepted)"
echo "(the machine may be busy with other work: timings are as it was)"
echo
echo "== post to display: $viewers viewers over $users users of one room, a line every 100 ms, ${run_seconds} s"
echo "stream, straight to vesk-server:"
live straight --users "$users" --viewers "$viewers" --post-ms 100 --seconds "$run_seconds"
straight="$line"

# nginx in front, with the operating guide's settings for the stream; the
# server trusts it for the viewers' addresses (X-Forwarded-For).
nginx_port=18180
while (exec 3<>"/dev/tcp/127.0.0.1/$nginx_port") 2>/dev/null; do nginx_port=$((nginx_port + 1)); done
server_extra=(--trusted-proxy 127.0.0.1)
runs=$((runs + 1))
start_vesk "proxied$runs" 2 "$server_cpus" "${room_args[@]}" "${server_extra[@]}" >/dev/null
mkdir -p "$work/nginx"
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  upstream vesk { server 127.0.0.1:$vesk_port; keepalive 32; }
  server {
    listen 127.0.0.1:$nginx_port;
    location / {
      proxy_pass http://vesk;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_set_header Host \$host;
      proxy_set_header X-Forwarded-For \$remote_addr;
      proxy_read_timeout 60s;
    }
  }
}
CONF
taskset -c "$nginx_cpus" "$(command -v nginx || echo /usr/sbin/nginx)" -c "$work/nginx/nginx.conf" -p "$work/nginx" \
  -g 'daemon off;' &
nginx_pid=$!
bench_pids+=("$nginx_pid")
for _ in $(seq 100); do
  (exec 3<>"/dev/tcp/127.0.0.1/$nginx_port") 2>/dev/null && break
  sleep 0.05
done
echo "stream, through nginx:"
line="$(taskset -c "$load_cpus" "$live" --port "$nginx_port" --pid "$vesk_pid" --users "$users" --viewers "$viewers" \
  --post-ms 100 --seconds "$run_seconds")" || bench_die "proxied: live_load failed: $line"
echo "  $line"
proxied="$line"
stop_pid "$nginx_pid"
stop_pid "$vesk_pid"
server_extra=()

echo "frames (message frame every 4 s, phase at random), the same poster:"
live frames --users "$users" --viewers "$viewers" --post-ms 100 --seconds "$run_seconds" --frames
frames="$line"
echo "frames, a line a second (within what one frame shows):"
live frames-slow --users "$users" --viewers "$viewers" --post-ms 1000 --seconds "$run_seconds" --frames
frames_slow="$line"

echo
echo "== CPU per posted line, a line every 100 ms, ${run_seconds} s"
echo "no streams open:"
live cpu-none --users "$users" --viewers 0 --post-ms 100 --seconds "$run_seconds"
cpu_none="$line"

echo
echo "== idle users' requests, ${idle_seconds} s"
echo "frames:"
live idle-frames --users "$users" --viewers "$viewers" --frames --seconds "$idle_seconds"
idle_frames="$line"
echo "live:"
live idle-live --users "$users" --viewers "$viewers" --seconds "$idle_seconds"
idle_live="$line"

echo
echo "== memory: $mem_streams streams over $mem_rooms rooms of $mem_users users"
mkdir -p "$work/site"
: >"$work/site/rooms.conf"
for i in $(seq 0 $((mem_rooms - 1))); do
  mkdir -p "$work/site/r$i"
  echo "room r$i r$i capacity=60 대화방 $i" >>"$work/site/rooms.conf"
done
start_vesk site 2 "$server_cpus" --rooms rooms.conf "${room_args[@]}" >/dev/null
line="$(taskset -c "$load_cpus" "$live" --port "$vesk_port" --pid "$vesk_pid" --rooms "$mem_rooms" --users "$mem_users" \
  --viewers "$mem_streams" --seconds 1 --memory)" || bench_die "memory: live_load failed: $line"
echo "  $line"
memory="$line"
stop_pid "$vesk_pid"

echo
echo "== summary (VIEWERS=$viewers, RUN_SECONDS=$run_seconds, IDLE_SECONDS=$idle_seconds)"
printf 'post to display, stream straight:   p50 %s ms  p99 %s ms  (%s receipts, %s missed)\n' \
  "$(field "$straight" p50_ms)" "$(field "$straight" p99_ms)" "$(field "$straight" receipts)" "$(field "$straight" missed)"
printf 'post to display, stream via nginx:  p50 %s ms  p99 %s ms  (%s receipts, %s missed)\n' \
  "$(field "$proxied" p50_ms)" "$(field "$proxied" p99_ms)" "$(field "$proxied" receipts)" "$(field "$proxied" missed)"
printf 'post to display, frames every 4 s:  p50 %s ms  p99 %s ms  (%s receipts; %s times a line left the frame before a reload showed it)\n' \
  "$(field "$frames" p50_ms)" "$(field "$frames" p99_ms)" "$(field "$frames" receipts)" "$(field "$frames" missed)"
printf 'frames, a line a second:            p50 %s ms  p99 %s ms  (%s receipts, %s never shown)\n' \
  "$(field "$frames_slow" p50_ms)" "$(field "$frames_slow" p99_ms)" "$(field "$frames_slow" receipts)" \
  "$(field "$frames_slow" missed)"
awk -v a="$(field "$straight" server_cpu_us_per_line)" -v b="$(field "$cpu_none" server_cpu_us_per_line)" -v v="$viewers" \
  'BEGIN { printf "server CPU per line: %.1f us with %d streams, %.1f us with none: %.2f us per stream receipt\n", a, v, b, (a - b) / v }'
awk -v f="$(field "$idle_frames" server_rps)" -v l="$(field "$idle_live" server_rps)" -v v="$viewers" \
  'BEGIN { printf "idle requests a second, %d users: frames %.2f, live %.2f (each stream is one request, open throughout)\n", v, f, l }'
printf 'memory per open stream: server RSS %s bytes; kernel, both ends, machine-wide: TCP buffers %s bytes, socket objects %s bytes\n' \
  "$(field "$memory" rss_per_stream_b)" "$(field "$memory" tcp_per_stream_b)" "$(field "$memory" slab_per_stream_b)"
