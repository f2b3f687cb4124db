#!/usr/bin/env bash
# The room as browsers use it: USERS users, each from its own loopback
# address 127.2.x.y, each loading the message frame every IOR seconds, the
# user list every 15 s and posting a line every 5 to 15 s, against one
# vesk-server pinned to one core. Prints requests per second, latency
# percentiles, the server's share of that core over the run, and how many
# full rooms (40 users, what a room takes as it starts) of such load one
# core carries at that share. Each user enters as a browser does (the entry
# page, then its frames with the key the frameset names); a user the room
# has no place for fails the run, as does a room count other than USERS.
# Flood control is off (--flood-lines 0), so every posted line is accepted.
#
#   bench/room_sim.sh [BUILD_DIR]     (default: build)
#
# Environment: USERS (40), IOR (4), DURATION seconds (60), SERVER_THREADS
# (1), CPU_FIRST (0: the server's core; the load generator takes the next).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
users="${USERS:-40}"
ior="${IOR:-4}"
duration="${DURATION:-60}"
duration="${duration%s}"
threads="${SERVER_THREADS:-1}"
cpu_first="${CPU_FIRST:-0}"

source "$root/bench/common.sh"
bench_need taskset
vesk_limits=(--flood-lines 0)  # each user has an address of its own

start_vesk room "$threads" "$cpu_first-$((cpu_first + threads - 1))"
echo "$users users, a frame every ${ior}s, the list every 15s, a line every 5-15s; ${duration}s on $threads server thread(s)"
taskset -c "$((cpu_first + threads))" "$load" room --port "$vesk_port" --users "$users" --ior "$ior" \
  --seconds "$duration" --pid "$vesk_pid"
