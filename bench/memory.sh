#!/usr/bin/env bash
# vesk-server's resident memory over a long run of mixed requests: the
# room's mix (message frames, user lists, posted lines, the login page),
# in steps that take turns between kept-alive connections and a new
# connection per request. Prints the resident memory after every step and
# how much it grew from the first step to the last.
#
#   bench/memory.sh [BUILD_DIR]     (default: build)
#
# Environment: REQUESTS in all (5000000), STEPS (10), SERVER_THREADS (2),
# CONNECTIONS (64). Needs taskset.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
requests="${REQUESTS:-5000000}"
steps="${STEPS:-10}"
threads="${SERVER_THREADS:-2}"
connections="${CONNECTIONS:-64}"

source "$root/bench/common.sh"
bench_need taskset

start_vesk memory "$threads" "0-$((threads - 1))"
fill_room "$vesk_port"
load_cpus="$threads-$((threads * 3 + 1))"
per_step=$((requests / steps))
echo "vesk-server, $threads threads: $steps steps of $per_step requests, $connections connections"
echo "after start and a full room: $(rss_kb "$vesk_pid") kB"
first="" last="" done_requests=0
for step in $(seq "$steps"); do
  refresh_room "$vesk_port"
  flags=() mode=keep-alive
  ((step % 2 == 0)) && flags=(--close) mode=new-conn
  line="$(taskset -c "$load_cpus" "$load" closed --port "$vesk_port" --threads "$((threads * 2 + 2))" \
    --connections "$connections" --warmup 0 --requests "$per_step" --seconds 600 --users "$room_users" --keys "$room_keys_file" "${flags[@]}" \
    --req 0.25 GET "$mix_frame_target" - - \
    --req 0.1 GET "$list_target" - - \
    --req 0.1 POST /vesk.dll?ODefault2 "$post_body" "$post_accepted" \
    --req 0.05 GET /chat.htm - -)" || { echo "$line" >&2; bench_die "wrong or failed answers in step $step"; }
  done_requests=$((done_requests + $(field "$line" requests)))
  last="$(rss_kb "$vesk_pid")"
  [[ -n "$first" ]] || first="$last"
  printf 'step %2d %-10s %9d requests  %8.0f req/s  rss %6d kB\n' "$step" "$mode" "$done_requests" \
    "$(field "$line" rps)" "$last"
done
echo "grew $((last - first)) kB from the first step to the last, over $done_requests requests"
