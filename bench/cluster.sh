#!/usr/bin/env bash
# A site of rooms over three vesk-servers behind nginx, routed by the file
# tools/nginx-conf makes, over loopback:
#
# 1. The directory's answer time through nginx (its SSI page asks the
#    three servers' /rooms.part at once) with ROOMS rooms, 10 users in
#    every tenth one, against the slowest server's own /rooms.part answer
#    time: median and p90 of REQUESTS sequential requests each.
# 2. Requests per second through nginx to the rooms' user lists
#    (Whoin, made by each room's module), spread over all rooms, with the
#    rooms on three servers against the same rooms on one server alone
#    (same threads per server, each server on cores of its own).
#
#   bench/cluster.sh [BUILD_DIR]     (default: build)
#
# Environment: ROOMS (300), REQUESTS (200), DURATION seconds a run (5),
# CONNECTIONS (64), THREADS per server (1), NGINX_WORKERS (4, each on a
# core of its own), CPU_FIRST (0: the first core used). Needs nginx, curl
# and taskset.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
rooms="${ROOMS:-300}"
requests="${REQUESTS:-200}"
duration="${DURATION:-5}"
connections="${CONNECTIONS:-64}"
threads="${THREADS:-1}"
cpu_first="${CPU_FIRST:-0}"
nginx_workers="${NGINX_WORKERS:-4}"

source "$root/bench/common.sh"
bench_need nginx curl taskset

free_port() {
  local port=$((20000 + RANDOM % 20000))
  while (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; do port=$((port + 1)); done
  echo "$port"
}

# make_site NAME SERVERS: a rooms file of $rooms rooms r0.. spread over
# SERVERS servers (room i on server i mod SERVERS), with their folders;
# with 1 server, a file without server lines.
make_site() {
  local name="$1" count="$2" i
  mkdir -p "$work/$name"
  : >"$work/$name/rooms.conf"
  site_ports=()
  if ((count > 1)); then
    for i in $(seq 0 $((count - 1))); do
      site_ports+=("$(free_port)")
      echo "server s$i 127.0.0.1:${site_ports[$i]}" >>"$work/$name/rooms.conf"
    done
  fi
  for i in $(seq 0 $((rooms - 1))); do
    mkdir -p "$work/$name/rooms/r$i"
    if ((count > 1)); then
      echo "room r$i rooms/r$i server=s$((i % count)) 대화방 $i" >>"$work/$name/rooms.conf"
    else
      echo "room r$i rooms/r$i 대화방 $i" >>"$work/$name/rooms.conf"
    fi
  done
}

# start_server NAME SERVER CPUS [ARGS...]: one vesk-server of site NAME.
start_server() {
  local name="$1" server="$2" cpus="$3" out
  shift 3
  out="$work/$name/$server.out"
  (cd "$work/$name" && exec taskset -c "$cpus" "$build/vesk-server" --rooms rooms.conf --threads "$threads" \
    --module "$build/vesk.so" --site "$build/site" --trusted-proxy 127.0.0.1 --max-connections 20000 \
    "${vesk_limits[@]}" "$@") >"$out" 2>"$work/$name/$server.err" &
  bench_pids+=("$!")
  for _ in $(seq 600); do
    grep -q '^vesk-server listening on' "$out" && return 0
    sleep 0.05
  done
  cat "$work/$name/$server.err" >&2
  bench_die "vesk-server $server did not start"
}

# start_site_nginx NAME CPUS CONF: nginx with CONF in its http block.
start_site_nginx() {
  local name="$1" cpus="$2" conf="$3"
  mkdir -p "$work/$name/nginx/logs"
  cat >"$work/$name/nginx/nginx.conf" <<CONF
worker_processes $nginx_workers;
pid $work/$name/nginx/nginx.pid;
error_log $work/$name/nginx/error.log;
events { worker_connections 20000; }
http {
  access_log off;
  keepalive_requests 1000000;
  client_body_temp_path $work/$name/nginx/body;
  proxy_temp_path $work/$name/nginx/proxy;
$conf
}
CONF
  taskset -c "$cpus" "$(command -v nginx || echo /usr/sbin/nginx)" -c "$work/$name/nginx/nginx.conf" \
    -p "$work/$name/nginx" -g 'daemon off;' &
  bench_pids+=("$!")
  for _ in $(seq 100); do
    curl -s -o /dev/null "http://127.0.0.1:$nginx_port/r0/chat.htm" && return 0
    sleep 0.05
  done
  bench_die "nginx did not start"
}

# The routing of a one-server site: the docs' location for every path.
single_conf() {
  cat <<CONF
upstream vesk { server 127.0.0.1:$1; keepalive 32; }
server {
  listen 127.0.0.1:$nginx_port;
  location / {
    proxy_pass http://vesk;
    proxy_http_version 1.1;
    proxy_set_header Connection "";
    proxy_set_header Host \$host;
    proxy_set_header X-Forwarded-For \$remote_addr;
  }
}
CONF
}

# times URL: "median p90 max" milliseconds of $requests sequential GETs,
# 20 ms apart, so that the servers' renderings (at most a second old) are
# rebuilt now and then: the max is such a rebuild.
times() {
  local i
  for i in $(seq "$requests"); do curl -s -o /dev/null -w '%{time_total}\n' "$1"; sleep 0.02; done | sort -g |
    awk '{ v[NR] = $1 * 1000 } END { printf "%.1f %.1f %.1f", v[int((NR + 1) / 2)], v[int(NR * 0.9)], v[NR] }'
}

# Ten users in every tenth room, so that the directory has names to write.
fill_some() {
  local port="$1" i u
  for i in $(seq 0 10 $((rooms - 1))); do
    [[ -z "${2:-}" ]] || port="${site_ports[$((i % $2))]}"
    for u in $(seq 0 9); do http "$port" GET "/r$i/vesk.dll?Default?nick=user$u&color=red" >/dev/null; done
  done
}

server_cpus() { echo "$((cpu_first + $1 * threads))-$((cpu_first + ($1 + 1) * threads - 1))"; }
nginx_cpus="$((cpu_first + 3 * threads))-$((cpu_first + 3 * threads + nginx_workers - 1))"
load_cpus="$((cpu_first + 3 * threads + nginx_workers))-$((cpu_first + 3 * threads + nginx_workers + 3))"
vesk_limits=(--stays-per-address 0)

echo "($rooms rooms; $threads thread(s) a server; servers on cores from $cpu_first, nginx on $nginx_cpus," \
  "load on $load_cpus)"

# Three servers.
make_site three 3
for i in 0 1 2; do start_server three "s$i" "$(server_cpus "$i")" --server "s$i"; done
nginx_port="$(free_port)"
conf="$(VESK_SERVER="$build/vesk-server" "$root/tools/nginx-conf" "$work/three/rooms.conf" --listen "127.0.0.1:$nginx_port" --site "$build/site" |
  sed "s|/var/log/nginx/|$work/three/nginx/logs/|")"
start_site_nginx three "$nginx_cpus" "$conf"
fill_some "" 3
curl -s "http://127.0.0.1:$nginx_port/" | grep -c 'class="room"' | grep -qx "$rooms" ||
  bench_die "the directory through nginx does not list $rooms rooms up"

slowest=0
for i in 0 1 2; do
  read -r median p90 max <<<"$(times "http://127.0.0.1:${site_ports[$i]}/rooms.part")"
  printf 'server s%d /rooms.part (%d rooms)   median %6.1f ms  p90 %6.1f ms  max %6.1f ms\n' "$i" $((rooms / 3)) \
    "$median" "$p90" "$max"
  awk -v a="$max" -v b="$slowest" 'BEGIN { exit !(a > b) }' && slowest="$max"
done
read -r median p90 max <<<"$(times "http://127.0.0.1:$nginx_port/")"
printf 'directory / through nginx         median %6.1f ms  p90 %6.1f ms  max %6.1f ms  (aim: below the slowest part'"'"'s max %.1f + 50 ms)\n' \
  "$median" "$p90" "$max" "$slowest"
read -r median p90 max <<<"$(times "http://127.0.0.1:$nginx_port/rooms.json")"
printf 'rooms.json through nginx          median %6.1f ms  p90 %6.1f ms  max %6.1f ms\n' "$median" "$p90" "$max"

whoin=(--req 1 GET '/r{u}/vesk.dll?Whoin?name=' - -)
run_load() {
  local line
  line="$(taskset -c "$load_cpus" "$load" closed --port "$nginx_port" --threads 4 --warmup 1 \
    --connections "$connections" --seconds "$duration" --users "$rooms" "${whoin[@]}")" ||
    { echo "$line" >&2; bench_die "failed answers (see above)"; }
  echo "$line"
}
line="$(run_load)"
rps_three="$(field "$line" rps)"
printf 'Whoin over %d rooms, 3 servers:  %10.0f req/s  p99 %s us\n' "$rooms" "$rps_three" "$(field "$line" p99_us)"
for pid in "${bench_pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
wait 2>/dev/null || true
bench_pids=()

# The same rooms on one server alone, through nginx.
make_site one 1
single_port="$(free_port)"
start_server one single "$(server_cpus 0)" --port "$single_port"
nginx_port="$(free_port)"
start_site_nginx one "$nginx_cpus" "$(single_conf "$single_port")"
fill_some "$single_port"
read -r median p90 max <<<"$(times "http://127.0.0.1:$single_port/")"
printf 'one server: its directory /       median %6.1f ms  p90 %6.1f ms  max %6.1f ms\n' "$median" "$p90" "$max"
line="$(run_load)"
rps_one="$(field "$line" rps)"
printf 'Whoin over %d rooms, 1 server:   %10.0f req/s  p99 %s us\n' "$rooms" "$rps_one" "$(field "$line" p99_us)"
awk -v a="$rps_three" -v b="$rps_one" 'BEGIN { printf "3 servers / 1 server: %.2f\n", b ? a / b : 0 }'
