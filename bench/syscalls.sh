#!/usr/bin/env bash
# System calls per request of vesk-server (and of nginx serving the same
# bytes, when it is installed), counted with strace -c -f over a run of the
# load generator: the message frame and the user list on kept-alive
# connections, the message frame with a new connection per request, and a
# posted line (each one seen in the frame that answers it: accepted, flood
# control being off). The room holds 40 users and a full ring; nginx runs
# as the benchmarks always ran it and as its operators tune it (open file
# cache). The servers are pinned to cores 0 to SERVER_THREADS-1, the load
# generator to the two after them. strace slows the servers down; the
# counts, not the speed, are the result.
#
#   bench/syscalls.sh [BUILD_DIR]     (default: build)
#
# Environment: SERVER_THREADS (2), REQUESTS a case (20000), CONNECTIONS (16).
# Needs strace (as root: apt-get install strace) and taskset; nginx is
# optional.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
threads="${SERVER_THREADS:-2}"
requests="${REQUESTS:-20000}"
connections="${CONNECTIONS:-16}"

source "$root/bench/common.sh"
bench_need strace taskset
load_cpus="$threads-$((threads + 1))"

# count NAME PIDS [room_load closed options...]: calls per request, in all
# and for the five most frequent calls.
count() {
  local name="$1" traced="$2" line strace_pid
  shift 2
  refresh_room "$vesk_port"
  strace -c -f -p "$traced" -o "$work/strace.$name" 2>/dev/null &
  strace_pid=$!
  sleep 1  # strace attaches to every thread first
  line="$(taskset -c "$load_cpus" "$load" closed --threads 2 --warmup 0 --requests "$requests" --seconds 120 "$@")" ||
    { echo "$line" >&2; bench_die "wrong or failed answers during $name"; }
  kill -INT "$strace_pid"
  wait "$strace_pid" 2>/dev/null || true
  awk -v name="$name" -v n="$(field "$line" requests)" '
    $NF == "total" { total = $4 }
    NF >= 5 && $4 ~ /^[0-9]+$/ && $NF != "total" { calls[$NF] = $4 }
    END {
      printf "%-34s %6.2f calls/request:", name, total / n
      shown = 0
      while (shown < 5) {
        best = ""; for (c in calls) if (best == "" || calls[c] > calls[best]) best = c
        if (best == "") break
        printf " %s %.2f", best, calls[best] / n; delete calls[best]; shown++
      }
      printf "\n"
    }' "$work/strace.$name"
}

start_vesk vesk "$threads" "0-$((threads - 1))"
fill_room "$vesk_port"
www="$work/www"
mkdir -p "$www"
chmod 755 "$www"
http "$vesk_port" GET "$list_target" >"$www/owho.htm"
http "$vesk_port" GET "$frame_target" >"$www/frame.htm"
chmod 644 "$www"/*

vesk_tasks=(/proc/"$vesk_pid"/task/*)
vesk_threads="$(printf '%s\n' "${vesk_tasks[@]##*/}" | paste -sd,)"
echo "vesk-server, $threads threads, $requests requests a case, $connections connections"
count "frame, keep-alive" "$vesk_threads" --port "$vesk_port" --connections "$connections" \
  --req 1 GET "$frame_target" - "$www/frame.htm"
count "user list, keep-alive" "$vesk_threads" --port "$vesk_port" --connections "$connections" \
  --req 1 GET "$list_target" - "$www/owho.htm"
count "frame, new connection" "$vesk_threads" --port "$vesk_port" --connections "$connections" --close \
  --req 1 GET "$frame_target" - "$www/frame.htm"
count "posted line, keep-alive" "$vesk_threads" --port "$vesk_port" --connections "$connections" \
  --users "$room_users" --keys "$room_keys_file" --req 1 POST /vesk.dll?ODefault2 "$post_body" "$post_accepted"

if command -v nginx >/dev/null || [[ -x /usr/sbin/nginx ]]; then
  for style in plain tuned; do
    start_nginx "$threads" "0-$((threads - 1))" "$www" "$style"
    sleep 0.5
    workers="$(cat /proc/"$nginx_pid"/task/*/children | tr ' ' '\n' | grep . | paste -sd,)"
    echo "nginx ($style), $threads workers, the same bytes from files"
    count "frame, keep-alive" "$workers" --port "$nginx_port" --connections "$connections" \
      --req 1 GET /frame.htm - "$www/frame.htm"
    count "frame, new connection" "$workers" --port "$nginx_port" --connections "$connections" --close \
      --req 1 GET /frame.htm - "$www/frame.htm"
    stop_pid "$nginx_pid"
  done
fi
