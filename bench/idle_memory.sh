#!/usr/bin/env bash
# vesk-server's resident memory with idle kept-alive connections, on its
# own (compare_nginx.sh has the same beside nginx): a fresh server with its
# room full, then for each level the memory before, with that many idle
# connections open (each from an address of its own, after one request),
# per connection, and some seconds after they closed, against the start.
#
#   bench/idle_memory.sh [BUILD_DIR]     (default: build)
#
# Environment: SERVER_THREADS (2), IDLE_CONNECTIONS ("1000 10000"),
# IDLE_SETTLE seconds after closing (10), IDLE_WAIT seconds the
# connections stay open before the reading (1). Needs taskset.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
threads="${SERVER_THREADS:-2}"
levels="${IDLE_CONNECTIONS:-1000 10000}"
settle="${IDLE_SETTLE:-10}"
wait_open="${IDLE_WAIT:-1}"

source "$root/bench/common.sh"
bench_need taskset

start_vesk idle "$threads" "0-$((threads - 1))" >/dev/null
fill_room "$vesk_port"
load_cpus="$threads-$((threads * 2 + 1))"
sleep 0.5
start="$(rss_kb "$vesk_pid")"
echo "vesk-server, $threads threads, room full: $start kB at the start"
for n in $levels; do
  before="$(rss_kb "$vesk_pid")"
  out="$work/hold.$n"
  : >"$out"
  taskset -c "$load_cpus" "$load" hold --port "$vesk_port" --connections "$n" --target /chat.htm \
    --seconds 600 >"$out" &
  hold_pid=$!
  until grep -q '^held=' "$out"; do
    kill -0 "$hold_pid" 2>/dev/null || bench_die "could not hold $n idle connections"
    sleep 0.05
  done
  sleep "$wait_open"
  with="$(rss_kb "$vesk_pid")"
  stop_pid "$hold_pid"
  sleep "$settle"
  after="$(rss_kb "$vesk_pid")"
  awk -v n="$n" -v a="$before" -v b="$with" -v c="$after" -v z="$start" 'BEGIN {
    printf "%6d idle: %7d kB -> %7d kB (%6.2f kB each), %7d kB %ss after (%+.1f%% of the start)\n",
      n, a, b, (b - a) / n, c, "'"$settle"'", (c - z) * 100 / z }'
done
