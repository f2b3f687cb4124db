#!/usr/bin/env bash
# vesk-server under open load, alone and quicker to repeat than
# compare_nginx.sh's section of it: for each thread count the closed-loop
# peak of user5's kept-alive message frame (the median of RUNS runs; the
# same with a new connection a request, for reference), then that frame
# offered at a fixed rate, SHARES of the peak, RUNS times each, with
# p50/p99 measured from when each request was due. Each open run also
# prints the server threads' CPU time over it, busiest first, in cores (a
# thread that gets more than its share of the connections is the one that
# saturates first), and how long each waited for its core (another process
# on it: the machine was busy), and, halfway through, how many descriptors
# each thread's epoll set watches: its share of the connections.
#
#   bench/open_load.sh [BUILD_DIR]     (default: build)
#
# Environment: THREAD_COUNTS ("2 4"), CONNECTIONS (128, as compare_nginx.sh),
# DURATION seconds a run (5), RUNS (3), SHARES ("50 80 90"), LOAD_THREADS
# (twice the server's threads and two more), CPU_FIRST (0); SERVER_CPUS and
# LOAD_CPUS (taskset lists) pick the cores themselves, on a busy machine.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
thread_counts="${THREAD_COUNTS:-2 4}"
connections="${CONNECTIONS:-128}"
duration="${DURATION:-5}"
runs="${RUNS:-3}"
shares="${SHARES:-50 80 90}"
cpu_first="${CPU_FIRST:-0}"

source "$root/bench/common.sh"
bench_need taskset

# thread_cpu PID: "TID ON_CPU WAITING" of each of the process's threads, in
# nanoseconds so far (waiting: runnable while another task had its core).
thread_cpu() {
  local task value
  for task in /proc/"$1"/task/*; do
    read -r value wait _ <"$task/schedstat" 2>/dev/null && echo "${task##*/} $value $wait"
  done
}

# epoll_counts PID: the descriptors each of the process's epoll sets
# watches, most first: one set a thread, so its connections (and a few of
# its own: the listener, the wakeup and the timers).
epoll_counts() {
  local fd
  for fd in /proc/"$1"/fd/*; do
    [[ "$(readlink "$fd" 2>/dev/null)" == "anon_inode:[eventpoll]" ]] || continue
    grep -c '^tfd:' /proc/"$1"/fdinfo/"${fd##*/}" 2>/dev/null || true
  done | sort -gr | paste -sd/
}

# load MODE [ARGS...]: one room_load run on the frame; prints its line.
load() {
  local mode="$1"
  shift
  taskset -c "$load_cpus" "$build/room_load" "$mode" --threads "$load_threads" --warmup 0 --port "$vesk_port" \
    --users "$room_users" --keys "$room_keys_file" --connections "$connections" --seconds "$duration" "$@" \
    --req 1 GET "$frame_target" - "$work/frame.htm" || bench_die "wrong or failed answers"
}

for threads in $thread_counts; do
  server_cpus="${SERVER_CPUS:-$cpu_first-$((cpu_first + threads - 1))}"
  load_threads="${LOAD_THREADS:-$((2 * threads + 2))}"
  load_cpus="${LOAD_CPUS:-$((cpu_first + threads))-$((cpu_first + threads + load_threads - 1))}"
  start_vesk "vesk$threads" "$threads" "$server_cpus"
  fill_room "$vesk_port"
  http "$vesk_port" GET "$frame_target" >"$work/frame.htm"
  echo "threads=$threads server cores $server_cpus, load generator $load_cpus ($load_threads threads), $connections connections, ${duration}s a run"
  peaks=() fresh=()
  for _ in $(seq "$runs"); do
    refresh_room "$vesk_port"
    peaks+=("$(field "$(load closed)" rps)")
    fresh+=("$(field "$(load closed --close)" rps)")
  done
  peak="$(printf '%s\n' "${peaks[@]}" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')"
  echo "  closed peak, kept alive: ${peaks[*]} (median $peak); new connections: ${fresh[*]}"
  for share in $shares; do
    rate="$(awk -v p="$peak" -v s="$share" 'BEGIN { printf "%.0f", p * s / 100 }')"
    for _ in $(seq "$runs"); do
      refresh_room "$vesk_port"
      thread_cpu "$vesk_pid" | LC_ALL=C sort >"$work/cpu.before"
      (sleep "$(awk -v s="$duration" 'BEGIN { print s / 2 }')" && epoll_counts "$vesk_pid" >"$work/watched") &
      sampler=$!
      line="$(load open --rate "$rate")"
      wait "$sampler"
      thread_cpu "$vesk_pid" | LC_ALL=C sort >"$work/cpu.after"
      spread="$(LC_ALL=C join "$work/cpu.before" "$work/cpu.after" | awk -v s="$duration" '
        { d = ($4 - $2) / 1e9 / s; w = ($5 - $3) / 1e9 / s; if (d > 0.01) printf "%.2f %.2f\n", d, w }' |
        sort -gr | awk '{ c = c (NR > 1 ? "/" : "") $1; w = w (NR > 1 ? "/" : "") $2 } END { print c " (waiting " w ")" }')"
      printf '  %s%% %7s/s: p50 %6.2f ms  p99 %8.2f ms  rps %7s unanswered %s client %s/%s  threads %s, watching %s\n' \
        "$share" "$rate" "$(awk -v v="$(field "$line" p50_us)" 'BEGIN { print v / 1000 }')" \
        "$(awk -v v="$(field "$line" p99_us)" 'BEGIN { print v / 1000 }')" "$(field "$line" rps)" \
        "$(field "$line" unanswered)" "$(field "$line" client_cpu)" "$(field "$line" client_cores)" "$spread" "$(cat "$work/watched")"
    done
  done
  stop_pid "$vesk_pid"
done
