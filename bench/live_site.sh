#!/usr/bin/env bash
# Open event streams at a site's scale: ROOMS rooms of STREAMS viewers each
# over SERVERS vesk-servers on this machine (one rooms file, room i on
# server i mod SERVERS, each server under the descriptor limit), opened by
# LOADERS live_load processes, each from a block of loopback addresses of
# its own (127.B.x.y), all pinned to cores apart from the servers'. Lines
# are posted in every room in turn, RATE deliveries a second in all (RATE /
# STREAMS lines a second), for SECONDS seconds. Prints:
#  - post to display at the subscribers, p50/p99/p99.9 over every receipt,
#    lines lost (tokens that never came, and line ids out of sequence);
#  - the servers' CPU over the run, a share of a core and per delivery;
#  - memory per open stream: the servers' resident memory (user space),
#    and beside it the kernel's, machine-wide, both ends of loopback:
#    /proc/net/sockstat's TCP buffer pages and the socket objects' slabs
#    (/proc/slabinfo when readable, else /sys/kernel/slab; others' sockets
#    come and go too).
# With VIA_NGINX=1 the streams go through one nginx in front (tools/nginx-conf's
# routing, each worker under the descriptor limit) and its own memory and
# CPU per stream are printed beside the servers'.
#
#   bench/live_site.sh [BUILD]      (default: build)
#
# Environment: SERVERS (7), ROOMS (1000), USERS (50 a room), STREAMS (100 a
# room: two tabs a user), LOADERS (10), RATE (20000), RUN_SECONDS (30), THREADS
# (1 a server), SERVER_CPUS (0-1: all servers share them), LOAD_CPUS (2-6),
# VIA_NGINX (0), NGINX_WORKERS (6), NGINX_CPUS (7-9), NGINX_TUNING (lines for
# nginx's http block, e.g. its buffers for the streams), SERVER_BUILD (a folder
# with vesk-server, vesk.so and site/ to measure in place of BUILD's),
# PERF_OUT (a file for perf record of the first server over the run),
# STALL (0: viewers of each load process that read nothing after their
# stream's head; the servers' own sockets' kernel buffers, from ss, are
# then sampled over the run too).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
source "$root/bench/common.sh"
bench_need taskset
live="$build/live_load"
[[ -x "$live" ]] || bench_die "no $live; build with the default preset (it turns the benchmarks on)"
server_build="$(cd "${SERVER_BUILD:-$build}" && pwd)"

servers="${SERVERS:-7}"
rooms="${ROOMS:-1000}"
users="${USERS:-50}"
streams="${STREAMS:-100}"
loaders="${LOADERS:-10}"
rate="${RATE:-20000}"
seconds="${RUN_SECONDS:-30}"
threads="${THREADS:-1}"
server_cpus="${SERVER_CPUS:-0-1}"
load_cpus="${LOAD_CPUS:-2-6}"
use_nginx="${VIA_NGINX:-0}"
nginx_tuning="${NGINX_TUNING:-}"
nginx_workers="${NGINX_WORKERS:-6}"
nginx_cpus="${NGINX_CPUS:-7-9}"
limit="$(ulimit -Hn)"
total=$((rooms * streams))
per_server=$(((total + servers - 1) / servers))
# Each server: its streams, the entries' connections, a descriptor a room
# and four a thread, under the hard limit.
max_connections=$((limit - 500))
max_streams=$((max_connections - 200))
((per_server <= max_streams)) || bench_die "$per_server streams a server: more than $max_streams; use more SERVERS"
((rooms % loaders == 0)) || bench_die "ROOMS ($rooms) must be a multiple of LOADERS ($loaders)"
((users <= 60)) || bench_die "a room takes at most 60 users"
ulimit -Sn "$limit"

free_port() {
  local port=$((20000 + RANDOM % 20000))
  while (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; do port=$((port + 1)); done
  echo "$port"
}

# The site: one rooms file, every room on server i mod SERVERS.
ports=()
: >"$work/rooms.conf"
for i in $(seq 0 $((servers - 1))); do
  ports+=("$(free_port)")
  echo "server s$i 127.0.0.1:${ports[$i]}" >>"$work/rooms.conf"
done
for i in $(seq 0 $((rooms - 1))); do
  mkdir -p "$work/rooms/r$i"
  echo "room r$i rooms/r$i capacity=60 server=s$((i % servers)) 대화방 $i" >>"$work/rooms.conf"
done

server_pids=()
extra=()
[[ "$use_nginx" == 1 ]] && extra=(--trusted-proxy 127.0.0.1)
for i in $(seq 0 $((servers - 1))); do
  (cd "$work" && exec taskset -c "$server_cpus" "$server_build/vesk-server" --rooms rooms.conf --server "s$i" \
    --threads "$threads" --module "$server_build/vesk.so" --site "$server_build/site" --flood-lines 0 \
    --stays-per-address 0 --max-connections "$max_connections" --max-streams "$max_streams" "${extra[@]}") \
    >"$work/s$i.out" 2>"$work/s$i.err" &
  server_pids+=("$!")
  bench_pids+=("$!")
done
for i in $(seq 0 $((servers - 1))); do
  for _ in $(seq 1200); do
    grep -q '^vesk-server listening on' "$work/s$i.out" && break
    sleep 0.05
  done
  grep -q '^vesk-server listening on' "$work/s$i.out" || { cat "$work/s$i.err" >&2; bench_die "server s$i did not start"; }
done

load_ports="$(IFS=,; echo "${ports[*]}")"
nginx_pids=()
if [[ "$use_nginx" == 1 ]]; then
  bench_need nginx
  nginx_port="$(free_port)"
  mkdir -p "$work/nginx/logs"
  conf="$("$root/tools/nginx-conf" "$work/rooms.conf" --listen "127.0.0.1:$nginx_port" --site "$server_build/site" |
    sed "s|/var/log/nginx/|$work/nginx/logs/|; s|listen 127.0.0.1:$nginx_port|& reuseport|")"
  # A stream holds two of a worker's descriptors: the viewer's and the server's.
  cat >"$work/nginx/nginx.conf" <<CONF
worker_processes $nginx_workers;
worker_rlimit_nofile $limit;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections $((limit - 100)); }
http {
  access_log off;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
$nginx_tuning
$conf
}
CONF
  taskset -c "$nginx_cpus" "$(command -v nginx || echo /usr/sbin/nginx)" -c "$work/nginx/nginx.conf" -p "$work/nginx" \
    -g 'daemon off;' &
  nginx_pids+=("$!")
  bench_pids+=("$!")
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$nginx_port") 2>/dev/null && break
    sleep 0.05
  done
  load_ports="$nginx_port"
fi

# Memory: the servers' (and nginx's) resident kB, the kernel's TCP pages
# and socket counts, and the socket objects' slab bytes.
rss_sum() {
  local total=0 pid
  for pid in "$@"; do total=$((total + $(rss_kb "$pid"))); done
  echo "$total"
}
sockstat() { awk -v page="$(getconf PAGESIZE)" '/^TCP:/ { for (i = 2; i < NF; i += 2) t[$i] = $(i + 1)
  printf "%d %d %d", t["inuse"], t["alloc"], t["mem"] * page / 1024 }' /proc/net/sockstat; }
slab_caches="TCP sock_inode_cache filp dentry eventpoll_epi eventpoll_pwq tcp_bind_bucket skbuff_head_cache"
slab_source=""
if [[ -r /proc/slabinfo ]]; then
  slab_source="/proc/slabinfo"
elif [[ -r /sys/kernel/slab/TCP/objects ]]; then
  slab_source="/sys/kernel/slab (/proc/slabinfo is not readable here)"
fi
slab_bytes() {
  local cache total=0 objects size
  if [[ -r /proc/slabinfo ]]; then
    awk -v want=" $slab_caches " 'index(want, " " $1 " ") { total += $2 * $4 } END { print total + 0 }' /proc/slabinfo
    return
  fi
  for cache in $slab_caches; do
    [[ -r /sys/kernel/slab/$cache/objects ]] || continue
    read -r objects _ <"/sys/kernel/slab/$cache/objects"
    size="$(cat "/sys/kernel/slab/$cache/slab_size")"
    total=$((total + objects * size))
  done
  echo "$total"
}
meminfo_slab() { awk '/^Slab:/ { print $2 }' /proc/meminfo; }

# The load: each process its share of the rooms, from its own addresses.
rooms_each=$((rooms / loaders))
lines_per_second="$(awk -v r="$rate" -v s="$streams" 'BEGIN { printf "%.4f", r / s }')"
post_ms="$(awk -v l="$lines_per_second" -v n="$loaders" 'BEGIN { printf "%.4f", 1000 * n / l }')"
echo "($servers servers on cores $server_cpus, $threads thread(s) each, at most $max_streams streams each;" \
  "$loaders load processes on cores $load_cpus; $rooms rooms of $users users, $streams streams a room: $total streams;" \
  "a line every $post_ms ms a process, $lines_per_second lines a second, $rate deliveries a second in all;" \
  "descriptor limit $limit$([[ "$use_nginx" == 1 ]] && echo "; through nginx, $nginx_workers workers on cores $nginx_cpus"))"
load_pids=()
for p in $(seq 0 $((loaders - 1))); do
  taskset -c "$load_cpus" "$live" --ports "$load_ports" --rooms "$rooms_each" --room-first $((p * rooms_each)) \
    --addresses $((10 + p)) --users "$users" --viewers $((rooms_each * streams)) --post-all --post-ms "$post_ms" \
    --seconds "$seconds" --stall "${STALL:-0}" --sync "$work/sync$p" --latencies "$work/latencies$p" >"$work/load$p.out" 2>"$work/load$p.err" &
  load_pids+=("$!")
  bench_pids+=("$!")
done
# barrier STEP: every load process has written its STEP file (or died).
barrier() {
  local p
  for p in $(seq 0 $((loaders - 1))); do
    until [[ -f "$work/sync$p.$1" ]]; do
      kill -0 "${load_pids[$p]}" 2>/dev/null || { cat "$work/load$p.err" >&2; bench_die "load process $p ended"; }
      sleep 0.2
    done
  done
}
began=$(date +%s.%N)
barrier entered
entered_s="$(awk -v a="$began" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')"
sleep 2
rss_entered="$(rss_sum "${server_pids[@]}")"
nginx_entered="$([[ "$use_nginx" == 1 ]] && rss_kb "${nginx_pids[0]}" || echo 0)"
read -r inuse_entered alloc_entered tcpmem_entered <<<"$(sockstat)"
slab_entered="$(slab_bytes)" meminfo_entered="$(meminfo_slab)"
for p in $(seq 0 $((loaders - 1))); do : >"$work/sync$p.open"; done
began=$(date +%s.%N)
barrier opened
opened_s="$(awk -v a="$began" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')"
sleep 2
rss_open="$(rss_sum "${server_pids[@]}")"
nginx_open="$([[ "$use_nginx" == 1 ]] && rss_kb "${nginx_pids[0]}" || echo 0)"
read -r inuse_open alloc_open tcpmem_open <<<"$(sockstat)"
slab_open="$(slab_bytes)" meminfo_open="$(meminfo_slab)"
cpu_before="$(cpu_ns "${server_pids[@]}")"
nginx_cpu_before="$([[ "$use_nginx" == 1 ]] && cpu_ns "${nginx_pids[0]}" || echo 0)"
run_began=$(date +%s%N)
for p in $(seq 0 $((loaders - 1))); do : >"$work/sync$p.go"; done
# PERF_OUT=FILE: the first server's profile over the run.
[[ -z "${PERF_OUT:-}" ]] || perf record -q -g -p "${server_pids[0]}" -o "$PERF_OUT" -- sleep "$seconds" >/dev/null 2>&1 &
# The run's CPU is read when the posting ends, before the last receipts'
# drain and the processes' exit.
# The kernel's TCP buffers sampled every second of the run: the largest;
# with STALL, the servers' sockets' own too (ss: received, queued to send,
# reserved).
tcpmem_run=0 own_run=0
own_filter="$(printf 'sport = :%s or ' "${ports[@]}")"
own_kb() {
  ss -tmnH state established "( ${own_filter% or } )" 2>/dev/null | grep -o 'skmem:([^)]*)' |
    awk -F'[(),]' '{ for (i = 2; i <= NF; i++) { k = substr($i, 1, 1); v = substr($i, 2) + 0
      if ($i ~ /^r[0-9]/ || $i ~ /^w[0-9]/ || $i ~ /^f[0-9]/) t += v } } END { printf "%d", t / 1024 }'
}
for _ in $(seq "$seconds"); do
  sleep 1
  read -r _ _ value <<<"$(sockstat)"
  ((value > tcpmem_run)) && tcpmem_run=$value
  if [[ "${STALL:-0}" != 0 ]]; then
    value="$(own_kb)"
    ((value > own_run)) && own_run=$value
  fi
done
cpu_after="$(cpu_ns "${server_pids[@]}")"
nginx_cpu_after="$([[ "$use_nginx" == 1 ]] && cpu_ns "${nginx_pids[0]}" || echo 0)"
run_ns=$(($(date +%s%N) - run_began))
read -r inuse_run _ _ <<<"$(sockstat)"
failed=0
for p in $(seq 0 $((loaders - 1))); do
  wait "${load_pids[$p]}" || failed=$((failed + 1))
done
for pid in "${server_pids[@]}" "${nginx_pids[@]}"; do stop_pid "$pid"; done
bench_pids=()

sum_field() {
  local key="$1" total=0 p value
  for p in $(seq 0 $((loaders - 1))); do
    value="$(field "$(cat "$work/load$p.out")" "$key")"
    total=$((total + ${value:-0}))
  done
  echo "$total"
}
for p in $(seq 0 $((loaders - 1))); do
  [[ -s "$work/load$p.err" ]] && sed "s/^/load $p: /" "$work/load$p.err" | head -5 >&2
done
receipts="$(sum_field receipts)" missed="$(sum_field missed)" gaps="$(sum_field id_gaps)"
posted="$(sum_field lines)" opened="$(sum_field opened)" stream_failures="$(sum_field failed)"
read -r p50 p99 p999 max <<<"$(cat "$work"/latencies* 2>/dev/null | sort -g | awk '{ v[NR] = $1 } END {
  if (NR == 0) { print "0 0 0 0"; exit }
  i50 = int(NR * 0.5) + 1; i99 = int(NR * 0.99) + 1; i999 = int(NR * 0.999) + 1
  if (i99 > NR) i99 = NR; if (i999 > NR) i999 = NR
  printf "%.2f %.2f %.2f %.2f", v[i50] / 1000, v[i99] / 1000, v[i999] / 1000, v[NR] / 1000 }')"

echo
echo "== $opened streams open over $rooms rooms and $servers servers (users entered in ${entered_s} s, streams opened in ${opened_s} s)"
printf '%-44s %s\n' "post to display (ms)" "p50 $p50  p99 $p99  p99.9 $p999  max $max"
printf '%-44s %s\n' "lines posted, receipts" "$posted lines, $receipts receipts ($(awk -v r="$receipts" -v s="$seconds" 'BEGIN { printf "%.0f", r / s }') a second)"
printf '%-44s %s\n' "lines lost" "$missed never came, $gaps line ids out of sequence, $stream_failures streams failed, $failed load processes failed"
awk -v c=$((cpu_after - cpu_before)) -v t="$run_ns" -v r="$receipts" -v n="$servers" 'BEGIN {
  printf "%-44s %.2f cores (all %d servers), %.2f us a delivery\n", "server CPU over the run", c / t, n, r ? c / 1000 / r : 0 }'
awk -v a="$rss_entered" -v b="$rss_open" -v n="$opened" 'BEGIN {
  printf "%-44s %d kB entered, %d kB open: %.0f bytes a stream\n", "servers resident (user space)", a, b, n ? (b - a) * 1024 / n : 0 }'
if [[ "$use_nginx" == 1 ]]; then
  awk -v a="$nginx_entered" -v b="$nginx_open" -v n="$opened" -v c=$((nginx_cpu_after - nginx_cpu_before)) -v t="$run_ns" \
    -v r="$receipts" 'BEGIN { printf "%-44s %d kB entered, %d kB open: %.0f bytes a stream; CPU %.2f cores, %.2f us a delivery\n",
    "nginx resident and CPU", a, b, n ? (b - a) * 1024 / n : 0, c / t, r ? c / 1000 / r : 0 }'
fi
awk -v a="$tcpmem_entered" -v b="$tcpmem_open" -v c="$tcpmem_run" -v n="$opened" 'BEGIN {
  printf "%-44s %d kB entered, %d kB open (%.0f bytes a stream), %d kB at most during the run\n",
  "kernel TCP buffers (sockstat mem)", a, b, n ? (b - a) * 1024 / n : 0, c }'
[[ "${STALL:-0}" == 0 ]] || awk -v k="$own_run" -v n=$((STALL * loaders)) 'BEGIN {
  printf "%-44s %d kB at most during the run (%.0f bytes a stalled stream)\n", "servers'"'"' sockets'"'"' buffers (ss skmem r+w+f)", k, n ? k * 1024 / n : 0 }'
printf '%-44s %s\n' "kernel TCP sockets (sockstat inuse/alloc)" \
  "$inuse_entered/$alloc_entered entered, $inuse_open/$alloc_open open, $inuse_run at the run's end"
if [[ -n "$slab_source" ]]; then
  awk -v a="$slab_entered" -v b="$slab_open" -v n="$opened" -v src="$slab_source" 'BEGIN {
    printf "%-44s %.0f bytes a stream, both ends (%s)\n", "kernel socket objects (slab)", n ? (b - a) / n : 0, src }'
else
  echo "kernel socket objects (slab)                 not readable here (/proc/slabinfo, /sys/kernel/slab)"
fi
awk -v a="$meminfo_entered" -v b="$meminfo_open" -v n="$opened" 'BEGIN {
  printf "%-44s %.0f bytes a stream, both ends (all slabs, machine-wide)\n", "kernel slab (/proc/meminfo Slab)", n ? (b - a) * 1024 / n : 0 }'
((failed == 0)) || bench_die "$failed load processes failed (lines lost or streams failed)"
