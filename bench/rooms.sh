#!/usr/bin/env bash
# A site of rooms (--rooms): how long the server takes to start and how
# much memory it holds with 1, 10, 100 and 500 rooms, and so the memory an
# idle room costs (resident, proportional, and the module files' own pages,
# mapped or not); the chat directory's answer time with 100 rooms; and the
# user list served from 100 and from 500 rooms against the same load on one
# room.
#
#   bench/rooms.sh [BUILD]      (default: build)
#
# The server runs on cores 0-1 with 2 threads, the load generator on 2-7.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
source "$root/bench/common.sh"
bench_need taskset

server_cpus=0-1
load_cpus=2-7
seconds="${ROOMS_SECONDS:-5}"

# make_site N: a rooms file of N rooms, r0 to rN-1, each with a folder.
make_site() {
  local n="$1" i dir="$work/site$1"
  mkdir -p "$dir"
  : >"$dir/rooms.conf"
  for i in $(seq 0 $((n - 1))); do
    mkdir -p "$dir/r$i"
    echo "room r$i r$i 대화방 $i" >>"$dir/rooms.conf"
  done
}

# The memory the server's module files hold, mapped or not (their blocks).
memfd_kb() {
  local fd blocks=0
  for fd in /proc/"$1"/fd/*; do
    [[ "$(readlink "$fd")" == /memfd:vesk.so* ]] && blocks=$((blocks + $(stat -L -c %b "$fd")))
  done
  echo $((blocks / 2))
}

kb() { sed -n "s/^$2:[[:space:]]*\\([0-9]*\\) kB/\\1/p" "/proc/$1/status"; }

# start_site N: the server with N rooms; sets start_ms (launch to listening).
start_site() {
  local n="$1" begin end
  make_site "$n"
  begin="$(date +%s%N)"
  (cd "$work/site$n" && exec taskset -c "$server_cpus" "$build/vesk-server" --port 0 --threads 2 \
    --rooms rooms.conf --max-connections 20000 "${vesk_limits[@]}") >"$work/site$n/out" 2>"$work/site$n/err" &
  vesk_pid=$!
  bench_pids+=("$vesk_pid")
  vesk_port=""
  while [[ -z "$vesk_port" ]]; do
    kill -0 "$vesk_pid" 2>/dev/null || { cat "$work/site$n/err" >&2; bench_die "vesk-server did not start"; }
    vesk_port="$(sed -n 's|^vesk-server listening on http://[^:]*:\([0-9]*\)/$|\1|p' "$work/site$n/out")"
    [[ -n "$vesk_port" ]] || sleep 0.002
  done
  end="$(date +%s%N)"
  start_ms="$(( (end - begin) / 1000000 ))"
}

echo "rooms  start_ms  rss_kB  shmem_kB  pss_kB  memfd_kB"
declare -A rss pss memfd
for n in 1 10 100 500; do
  start_site "$n"
  # Each room answers once, as a directory would ask it.
  http "$vesk_port" GET / >/dev/null
  sleep 0.2
  rss[$n]="$(kb "$vesk_pid" VmRSS)"
  pss[$n]="$(sed -n 's/^Pss:[[:space:]]*\([0-9]*\) kB/\1/p' "/proc/$vesk_pid/smaps_rollup")"
  memfd[$n]="$(memfd_kb "$vesk_pid")"
  printf '%5d  %8d  %6d  %8d  %6d  %8d\n' "$n" "$start_ms" "${rss[$n]}" "$(kb "$vesk_pid" RssShmem)" "${pss[$n]}" \
    "${memfd[$n]}"
  if [[ "$n" == 100 ]]; then
    # The directory of 100 rooms, its page rebuilt at most once a second.
    line="$(taskset -c "$load_cpus" "$load" closed --port "$vesk_port" --threads 4 --connections 8 \
      --seconds "$seconds" --warmup 1 --req 1 GET / - -)"
    echo "directory of 100 rooms: rps=$(field "$line" rps) p50_us=$(field "$line" p50_us) p99_us=$(field "$line" p99_us)"
  fi
  if [[ "$n" == 100 || "$n" == 500 ]]; then
    # The same user list from every room, and from one of them.
    http "$vesk_port" GET /r0/vesk.dll?OWho >"$work/owho.htm"
    spread="$(taskset -c "$load_cpus" "$load" closed --port "$vesk_port" --threads 4 --connections 100 --users "$n" \
      --seconds "$seconds" --warmup 1 --req 1 GET '/r{u}/vesk.dll?OWho' - "$work/owho.htm")"
    one="$(taskset -c "$load_cpus" "$load" closed --port "$vesk_port" --threads 4 --connections 100 \
      --seconds "$seconds" --warmup 1 --req 1 GET '/r0/vesk.dll?OWho' - "$work/owho.htm")"
    echo "user list over $n rooms: rps=$(field "$spread" rps) p99_us=$(field "$spread" p99_us)"
    echo "user list of one room:    rps=$(field "$one" rps) p99_us=$(field "$one" p99_us)"
    awk -v a="$(field "$spread" rps)" -v b="$(field "$one" rps)" -v n="$n" 'BEGIN { printf "spread/one over %d: %.3f\n", n, a / b }'
  fi
  stop_pid "$vesk_pid"
done
awk -v a="${rss[500]}" -v b="${rss[1]}" 'BEGIN { printf "resident memory per idle room: %.0f kB\n", (a - b) / 499 }'
awk -v a="${pss[500]}" -v b="${pss[1]}" 'BEGIN { printf "proportional memory per idle room: %.0f kB\n", (a - b) / 499 }'
awk -v a="${memfd[500]}" -v b="${memfd[1]}" 'BEGIN { printf "module files per idle room: %.0f kB\n", (a - b) / 499 }'
