#!/usr/bin/env bash
# vesk-server against nginx serving byte-identical copies of the same
# answers, side by side on this machine, over loopback.
#
# The room is not empty: 40 users are in it and the ring holds 13 lines.
# For each server thread count (nginx gets as many workers), both servers
# are pinned to the same cores and the load generator (build/room_load) to
# cores of its own. Paths: the login page (a static file for both), the user
# list and user5's message frame (made by the module on every request;
# nginx serves a copy of that very answer), each on kept-alive connections
# and with a new connection per request. Every answer's body is checked
# byte for byte. Then the room's mix (frame:list:post 0.25:0.1:0.1) against
# nginx's static frame, at growing concurrency: the best throughput whose
# p99 stays under 5 ms.
#
# Each row prints the median requests per second of both and the ratios
# vesk/nginx as min/median/max over RUNS runs (each run measures both);
# "cpu" is the ratio of server CPU time per request (nginx/vesk, so above 1
# means vesk spends less).
#
#   bench/compare_nginx.sh [BUILD_DIR]     (default: build)
#
# Environment: DURATION seconds a run (5), RUNS (3), THREAD_COUNTS ("2 4"),
# CONNECTIONS (128), LOAD_THREADS (twice the server's threads and two more,
# at most the cores left: opening and closing connections costs the client
# more than the server), CPU_FIRST (0: the first core used),
# MIX_CONNECTIONS ("1 2 4 8 16 32 64 128 256"), MIX_DURATION (2), P99_LIMIT_US
# (5000). Prints vesk-server's resident memory at the end of each thread
# count. Needs nginx (as root: apt-get install nginx) and taskset.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
duration="${DURATION:-5}"
duration="${duration%s}"
runs="${RUNS:-3}"
thread_counts="${THREAD_COUNTS:-2 4}"
connections="${CONNECTIONS:-128}"
cpu_first="${CPU_FIRST:-0}"
mix_levels="${MIX_CONNECTIONS:-1 2 4 8 16 32 64 128 256}"
mix_duration="${MIX_DURATION:-2}"
p99_limit="${P99_LIMIT_US:-5000}"

source "$root/bench/common.sh"
bench_need nginx taskset

# measure PID [room_load closed options...]: one run against the server
# whose process is PID; sets rps, p99 and cpu_us (server CPU per request).
measure() {
  local pid="$1" before after line
  shift
  before="$(cpu_ns "$pid")"
  if ! line="$(taskset -c "$load_cpus" "$load" closed --threads "$load_threads" --warmup 0 "$@")"; then
    echo "$line" >&2
    bench_die "wrong or failed answers (see above)"
  fi
  after="$(cpu_ns "$pid")"
  rps="$(field "$line" rps)"
  p99="$(field "$line" p99_us)"
  cpu_us="$(awk -v d="$((after - before))" -v n="$(field "$line" requests)" 'BEGIN { printf "%.3f", n ? d / 1000 / n : 0 }')"
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", (b > 0 ? a / b : 0) }'; }
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# The user list and frame must still be the copies nginx serves.
check_room() {
  refresh_room "$vesk_port"
  [[ "$(room_count "$vesk_port")" == "$room_users" ]] || bench_die "the room lost users during the bench"
  http "$vesk_port" GET "$list_target" | cmp -s - "$www/owho.htm" || bench_die "the user list changed during the bench"
  http "$vesk_port" GET "$frame_target" | cmp -s - "$www/frame.htm" || bench_die "the message frame changed during the bench"
}

printf '%-8s %-8s %-11s %12s %12s   %-17s %s\n' threads path mode "vesk req/s" "nginx req/s" "vesk/nginx" "cpu nginx/vesk"
for threads in $thread_counts; do
  server_cpus="$cpu_first-$((cpu_first + threads - 1))"
  load_threads="${LOAD_THREADS:-$((2 * threads + 2))}"
  spare=$(($(nproc) - cpu_first - threads))
  ((load_threads <= spare)) || load_threads="$spare"
  ((load_threads > 0)) || bench_die "no core left for the load generator"
  load_cpus="$((cpu_first + threads))-$((cpu_first + threads + load_threads - 1))"
  start_vesk "vesk$threads" "$threads" "$server_cpus"
  fill_room "$vesk_port"
  www="$work/www$threads"
  mkdir -p "$www"
  chmod 755 "$www"
  cp "$build/site/chat.htm" "$www/chat.htm"
  http "$vesk_port" GET "$list_target" >"$www/owho.htm"
  http "$vesk_port" GET "$frame_target" >"$www/frame.htm"
  chmod 644 "$www"/*
  start_nginx "$threads" "$server_cpus" "$www"
  for page in chat owho frame; do
    http "$nginx_port" GET "/$page.htm" | cmp -s - "$www/$page.htm" || bench_die "nginx does not serve $page.htm as is"
  done
  [[ "$threads" == "${thread_counts%% *}" ]] &&
    echo "(login page $(wc -c <"$www/chat.htm") bytes, user list $(wc -c <"$www/owho.htm"), frame $(wc -c <"$www/frame.htm"); $connections connections, ${duration}s a run)"
  echo "(servers on cores $server_cpus, load generator on $load_cpus with $load_threads threads)"

  for path in login list frame; do
    case "$path" in
      login) vesk_target=/chat.htm nginx_target=/chat.htm expect="$www/chat.htm" ;;
      list) vesk_target="$list_target" nginx_target=/owho.htm expect="$www/owho.htm" ;;
      frame) vesk_target="$frame_target" nginx_target=/frame.htm expect="$www/frame.htm" ;;
    esac
    for mode in keep-alive new-conn; do
      flags=()
      [[ "$mode" == new-conn ]] && flags=(--close)
      ratios=() cpus=() vesk_all=() nginx_all=()
      for _ in $(seq "$runs"); do
        check_room
        measure "$vesk_pid" --port "$vesk_port" --connections "$connections" --seconds "$duration" "${flags[@]}" \
          --req 1 GET "$vesk_target" - "$expect"
        vesk_rps="$rps" vesk_cpu="$cpu_us"
        measure "$nginx_pid" --port "$nginx_port" --connections "$connections" --seconds "$duration" "${flags[@]}" \
          --req 1 GET "$nginx_target" - "$expect"
        ratios+=("$(ratio "$vesk_rps" "$rps")")
        cpus+=("$(ratio "$cpu_us" "$vesk_cpu")")
        vesk_all+=("$vesk_rps") nginx_all+=("$rps")
      done
      printf '%-8s %-8s %-11s %12.0f %12.0f   %-17s %s\n' "$threads" "$path" "$mode" "$(median "${vesk_all[@]}")" \
        "$(median "${nginx_all[@]}")" "$(stats "${ratios[@]}")" "$(stats "${cpus[@]}")"
    done
  done

  # The room's mix, as many connections as it takes, against the static
  # frame; the frame and list bodies change with every post, so only the
  # status and framing of the mix's answers are checked.
  ratios=() vesk_all=() nginx_all=() levels=()
  for _ in $(seq "$runs"); do
    refresh_room "$vesk_port"
    best_vesk=0 best_nginx=0 best_level=0
    for level in $mix_levels; do
      measure "$vesk_pid" --port "$vesk_port" --connections "$level" --seconds "$mix_duration" --users "$room_users" --keys "$room_keys_file" \
        --req 0.25 GET "$mix_frame_target" - - \
        --req 0.1 GET "$list_target" - - \
        --req 0.1 POST /vesk.dll?ODefault2 "$post_body" -
      if ((p99 < p99_limit)) && awk -v a="$rps" -v b="$best_vesk" 'BEGIN { exit !(a > b) }'; then
        best_vesk="$rps" best_level="$level"
      fi
      measure "$nginx_pid" --port "$nginx_port" --connections "$level" --seconds "$mix_duration" \
        --req 1 GET /frame.htm - "$www/frame.htm"
      if ((p99 < p99_limit)) && awk -v a="$rps" -v b="$best_nginx" 'BEGIN { exit !(a > b) }'; then
        best_nginx="$rps"
      fi
    done
    ratios+=("$(ratio "$best_vesk" "$best_nginx")")
    vesk_all+=("$best_vesk") nginx_all+=("$best_nginx") levels+=("$best_level")
  done
  printf '%-8s %-8s %-11s %12.0f %12.0f   %-17s %s\n' "$threads" mix "p99<$((p99_limit / 1000))ms" \
    "$(median "${vesk_all[@]}")" "$(median "${nginx_all[@]}")" "$(stats "${ratios[@]}")" \
    "(vesk at ${levels[*]} connections)"
  echo "         vesk-server's resident memory after all that: $(awk '/^VmRSS/ { print $2, $3 }' /proc/"$vesk_pid"/status)"

  stop_pid "$nginx_pid"
  stop_pid "$vesk_pid"
done
