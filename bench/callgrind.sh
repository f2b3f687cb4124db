#!/usr/bin/env bash
# Instructions per request of the whole vesk-server, counted by callgrind
# (counts, not seconds: the same on a busy machine): a message frame, a
# posted line (each one seen in the frame that answers it: accepted, flood
# control being off), the same line from the live page (answered "taken")
# and the user list, each over REQUESTS requests on one
# kept-alive connection, in a room of 40 users with a full ring. The server
# runs on core 0, the load generator on core 1. Prints the
# whole server's instructions per request and the module's share (all that
# runs inside HttpExtensionProc).
#
#   bench/callgrind.sh [BUILD_DIR]     (default: build)
#
# Environment: REQUESTS a case (2000). Needs valgrind.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
requests="${REQUESTS:-2000}"

source "$root/bench/common.sh"
bench_need valgrind callgrind_control callgrind_annotate taskset

vesk_prefix=(valgrind --tool=callgrind "--callgrind-out-file=$work/callgrind.out")
start_vesk vesk 1 0
fill_room "$vesk_port"

# measure NAME [room_load closed options...]
measure() {
  local name="$1" line dump total module
  shift
  refresh_room "$vesk_port"
  callgrind_control -z "$vesk_pid" >/dev/null 2>&1
  line="$(taskset -c 1 "$load" closed --threads 1 --connections 1 --warmup 0 --requests "$requests" --seconds 600 \
    --port "$vesk_port" "$@")" || { echo "$line" >&2; bench_die "wrong or failed answers during $name"; }
  callgrind_control -d "$vesk_pid" >/dev/null 2>&1
  dump="$(find "$work" -maxdepth 1 -name 'callgrind.out.*' -printf '%T@ %p\n' | sort -rn | head -1 | cut -d' ' -f2-)"
  total="$(sed -n 's/^summary: *\([0-9]*\).*/\1/p;s/^totals: *\([0-9]*\).*/\1/p' "$dump" | head -1)"
  module="$(callgrind_annotate --inclusive=yes "$dump" 2>/dev/null |
    awk '/HttpExtensionProc/ && !found { gsub(",", "", $1); print $1; found = 1 }')"
  awk -v name="$name" -v t="$total" -v m="${module:-0}" -v n="$(field "$line" requests)" 'BEGIN {
    printf "%-26s %8.0f instructions a request, of which the module %7.0f\n", name, t / n, m / n }'
}

echo "vesk-server under callgrind, 1 thread, $requests requests a case"
http "$vesk_port" GET "$frame_target" >"$work/frame.htm"
measure "message frame" --req 1 GET "$frame_target" - "$work/frame.htm"
http "$vesk_port" GET "$list_target" >"$work/owho.htm"
measure "user list" --req 1 GET "$list_target" - "$work/owho.htm"
measure "posted line" --users "$room_users" --keys "$room_keys_file" --req 1 POST /vesk.dll?ODefault2 "$post_body" "$post_accepted"
measure "live page's post" --users "$room_users" --keys "$room_keys_file" --req 1 POST /vesk.dll?OPost "$live_post_body" "~taken"
