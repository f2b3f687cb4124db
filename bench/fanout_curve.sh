#!/usr/bin/env bash
# The server's CPU per delivered line as the viewers grow, with
# bench/live_site.sh: RATE deliveries a second in all (20000) to 70 viewers
# of one room, 1,000 over 10 rooms and 10,000 over 100 rooms on one server,
# and with CURVE_MAX=100000 100,000 over 1,000 rooms on seven servers (the
# site run; at most twice on a shared machine). The posts' own cost is in
# the figure: a line of one room of 70 carries a post for every 70
# deliveries, one of a room of 100 for every 100.
#
#   bench/fanout_curve.sh [BUILD]      (default: build)
#
# Environment: RATE (20000), RUN_SECONDS (15), CURVE_MAX (10000),
# SERVER_BUILD (as live_site.sh), SERVER_CPUS, LOAD_CPUS.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
max="${CURVE_MAX:-10000}"
export RATE="${RATE:-20000}" RUN_SECONDS="${RUN_SECONDS:-15}"

run() {
  local viewers="$1" out
  shift
  out="$(env "$@" "$root/bench/live_site.sh" "$build" 2>&1)" || { echo "$out" >&2; exit 1; }
  printf '%7d viewers  %s  %s\n' "$viewers" \
    "$(grep '^server CPU over the run' <<<"$out" | sed 's/^server CPU over the run *//')" \
    "$(grep '^post to display' <<<"$out" | sed 's/^post to display (ms) *//')"
}
echo "(server CPU per delivered line; $RATE deliveries a second, ${RUN_SECONDS} s a run)"
run 70 SERVERS=1 ROOMS=1 LOADERS=1 USERS=50 STREAMS=70
run 1000 SERVERS=1 ROOMS=10 LOADERS=1 USERS=50 STREAMS=100
run 10000 SERVERS=1 ROOMS=100 LOADERS=2 USERS=50 STREAMS=100
((max < 100000)) || run 100000 SERVERS=7 ROOMS=1000 LOADERS=10 USERS=50 STREAMS=100
