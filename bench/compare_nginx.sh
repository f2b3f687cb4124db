#!/usr/bin/env bash
# vesk-server beside three servers of the same bytes, on this machine, over
# loopback: nginx as the benchmarks always ran it ("nginx"), nginx as its
# operators tune it for small static answers ("tuned": open file cache,
# sendfile, no TCP_NOPUSH, TCP_NODELAY, no access log) and the trivial
# server, a fixed answer from memory, as the machine's limit ("trivial",
# with the header fields vesk-server sends for that answer).
#
# The room is not empty: 40 users are in it and the ring holds 13 lines.
# For each server thread count (nginx gets as many workers), the servers
# are pinned to the same cores and the load generator (build/room_load) to
# cores of its own. Paths: the login page (a static file for vesk and
# nginx), the user list and user5's message frame (made by the module on
# every request; the others serve a copy of that very answer) and a posted
# line (answered with the poster's frame, which must show that line; the
# others serve the frame), each on kept-alive connections and with a new
# connection per request. Every answer's body is checked byte for byte, and
# the room's own count before every run. Then:
#   - open load on the kept-alive message frame: each server's sustained
#     rate is its closed-loop peak from the table; 50%, 80% and 90% of it
#     are offered at a fixed rate, and p50/p99 are measured from when each
#     request was due ("behind" when the server did not keep up);
#   - the room's mix (frame:list:post 0.25:0.1:0.1, every posted line seen
#     in the frame that answers it, so accepted) against both nginx's
#     static frame, at growing concurrency: the best throughput whose p99
#     stays under 5 ms;
#   - memory: the resident memory of vesk and both nginx, started afresh,
#     before and after opening 100, 1,000 and 10,000 idle kept-alive
#     connections (each from an address of its own, after one request), per
#     connection, and 10 s after they closed.
#
# Each row of the table prints the median requests per second of each
# server and the ratios vesk/other as min/median/max over RUNS runs (each
# run measures all four); "cpu" is tuned nginx's server CPU time per
# request over vesk's (above 1: vesk spends less). A figure marked "*" had
# the load generator saturated (its CPU above 90% of its cores) in at least
# one run: it is a lower bound of what that server does. "client cpu" is
# the most CPU the load generator took in the row's runs, in cores a second,
# over the cores it could use.
#
#   bench/compare_nginx.sh [BUILD_DIR]     (default: build)
#
# Environment: DURATION seconds a run (5), RUNS (3), THREAD_COUNTS ("2 4"),
# CONNECTIONS (128), LOAD_THREADS (twice the server's threads and two more,
# at most the cores left: opening and closing connections costs the client
# more than the server), CPU_FIRST (0: the first core used),
# MIX_CONNECTIONS ("1 2 4 8 16 32 64 128 256"), MIX_DURATION (2), P99_LIMIT_US
# (5000), OPEN_SHARES ("50 80 90"), IDLE_CONNECTIONS ("100 1000 10000"),
# IDLE_SETTLE seconds after closing (10). Needs nginx (as root: apt-get
# install nginx) and taskset.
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
open_shares="${OPEN_SHARES:-50 80 90}"
idle_levels="${IDLE_CONNECTIONS:-100 1000 10000}"
idle_settle="${IDLE_SETTLE:-10}"

source "$root/bench/common.sh"
bench_need nginx taskset

servers=(vesk nginx tuned trivial)

# measure PID [room_load options...]: one run against the server whose
# process is PID; sets rps, p50, p99, sat (the client was saturated),
# client (its CPU time a second of the run / the cores it could use),
# unanswered and cpu_us (server CPU per request). The options start with
# the mode, closed or open.
measure() {
  local pid="$1" before after line
  shift
  before="$(cpu_ns "$pid")"
  if ! line="$(taskset -c "$load_cpus" "$load" "$1" --threads "$load_threads" --warmup 0 "${@:2}")"; then
    echo "$line" >&2
    bench_die "wrong or failed answers (see above)"
  fi
  after="$(cpu_ns "$pid")"
  rps="$(field "$line" rps)"
  p50="$(field "$line" p50_us)"
  p99="$(field "$line" p99_us)"
  sat="$(field "$line" client_saturated)"
  client="$(field "$line" client_cpu)/$(field "$line" client_cores)"
  unanswered="$(field "$line" unanswered)"
  cpu_us="$(awk -v d="$((after - before))" -v n="$(field "$line" requests)" 'BEGIN { printf "%.3f", n ? d / 1000 / n : 0 }')"
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", (b > 0 ? a / b : 0) }'; }
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
# mark FLAG: the lower-bound mark of a figure.
mark() { [[ "$1" == 1 ]] && echo '*' || echo ' '; }

# The user list and frame must still be the copies the others serve, until
# lines are posted ("posted").
check_room() {
  refresh_room "$vesk_port"
  [[ "$(room_count "$vesk_port")" == "$room_users" ]] || bench_die "the room lost users during the bench"
  [[ "${1:-}" == posted ]] && return 0
  http "$vesk_port" GET "$list_target" | cmp -s - "$www/owho.htm" || bench_die "the user list changed during the bench"
  http "$vesk_port" GET "$frame_target" | cmp -s - "$www/frame.htm" || bench_die "the message frame changed during the bench"
}

# port_of SERVER PAGE, pid_of SERVER PAGE, target_of SERVER PAGE: where a
# server serves a page; a posted line's answer, the poster's frame, is the
# frame for the others.
port_of() {
  case "$1" in
    vesk) echo "$vesk_port" ;; nginx) echo "$plain_port" ;; tuned) echo "$tuned_port" ;;
    trivial) echo "${trivial_ports[${2/post/frame}]}" ;;
  esac
}
pid_of() {
  case "$1" in
    vesk) echo "$vesk_pid" ;; nginx) echo "$plain_pid" ;; tuned) echo "$tuned_pid" ;;
    trivial) echo "${trivial_pids[${2/post/frame}]}" ;;
  esac
}
target_of() {
  case "$1:$2" in
    *:login) echo /chat.htm ;;
    vesk:list) echo "$list_target" ;;
    vesk:frame) echo "$frame_target" ;;
    *:list) echo /owho.htm ;;
    *:frame | *:post) echo /frame.htm ;;
  esac
}
room_flags() { [[ "$1" == vesk ]] && echo "--users $room_users --keys $room_keys_file"; }

# open_load: open load at shares of each server's sustained rate (its
# closed-loop peak), the frame kept alive; one run a share. Prints its
# report.
open_load() {
  echo "        open load, message frame kept alive, $connections connections: p50/p99 in ms at shares of each server's peak"
  for server in "${servers[@]}"; do
    row="$(printf '        %-8s peak %8.0f/s' "$server" "${peak[$server]}")"
    for share in $open_shares; do
      rate="$(awk -v p="${peak[$server]}" -v s="$share" 'BEGIN { printf "%.0f", p * s / 100 }')"
      ((rate > 0)) || continue
      [[ "$server" == vesk ]] && check_room
      # shellcheck disable=SC2046
      measure "$(pid_of "$server" frame)" open --rate "$rate" --port "$(port_of "$server" frame)" $(room_flags "$server") \
        --connections "$connections" --seconds "$duration" --req 1 GET "$(target_of "$server" frame)" - "$www/frame.htm"
      behind=""
      awk -v a="$rps" -v r="$rate" -v u="${unanswered:-0}" 'BEGIN { exit !(a < 0.97 * r || u > 0.01 * r) }' && behind=" behind"
      row+="$(awk -v s="$share" -v a="$p50" -v b="$p99" -v m="$(mark "$sat")" -v x="$behind" \
        'BEGIN { printf "   %s%%: %.2f/%.2f%s%s", s, a / 1000, b / 1000, m, x }')"
    done
    echo "$row"
  done
}

echo "(* the load generator was saturated in at least one run: the figure is a lower bound)"
printf '%-7s %-6s %-9s %11s %11s %11s %11s   %-18s %-18s %-18s %-18s %s\n' threads path mode vesk nginx tuned trivial \
  "vesk/nginx" "vesk/tuned" "vesk/trivial" "cpu tuned/vesk" "client cpu"
declare -A trivial_ports trivial_pids peak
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
  plain_port="$nginx_port" plain_pid="$nginx_pid"
  start_nginx "$threads" "$server_cpus" "$www" tuned
  tuned_port="$nginx_port" tuned_pid="$nginx_pid"
  for page in login list frame; do
    file="$www/$(basename "$(target_of nginx "$page")")"
    http_fields "$vesk_port" "$(target_of vesk "$page")" >"$work/fields.$page.$threads"
    start_trivial "$threads" "$server_cpus" "$file" "$work/fields.$page.$threads"
    trivial_ports[$page]="$trivial_port" trivial_pids[$page]="$trivial_pid"
    for server in nginx tuned trivial; do
      http "$(port_of "$server" "$page")" GET "$(target_of "$server" "$page")" | cmp -s - "$file" ||
        bench_die "$server does not serve the $page as is"
    done
  done
  [[ "$threads" == "${thread_counts%% *}" ]] &&
    echo "(login page $(wc -c <"$www/chat.htm") bytes, user list $(wc -c <"$www/owho.htm"), frame $(wc -c <"$www/frame.htm"); $connections connections, ${duration}s a run)"
  echo "(servers on cores $server_cpus, load generator on $load_cpus with $load_threads threads)"

  # The posted lines come last: they change the frame and the list.
  open_report=""
  for path in login list frame post; do
    for mode in keep-alive new-conn; do
      flags=()
      [[ "$mode" == new-conn ]] && flags=(--close)
      declare -A all=() sats=() cpu=()
      clients=()
      for _ in $(seq "$runs"); do
        if [[ "$path" == post ]]; then check_room posted; else check_room; fi
        for server in "${servers[@]}"; do
          file="$www/$(basename "$(target_of nginx "$path")")"
          request=(GET "$(target_of "$server" "$path")" - "$file")
          [[ "$server:$path" == vesk:post ]] && request=(POST /vesk.dll?ODefault2 "$post_body" "$post_accepted")
          # shellcheck disable=SC2046
          measure "$(pid_of "$server" "$path")" closed --port "$(port_of "$server" "$path")" $(room_flags "$server") \
            --connections "$connections" --seconds "$duration" "${flags[@]}" --req 1 "${request[@]}"
          all[$server]+="$rps " cpu[$server]+="$cpu_us " clients+=("$client")
          [[ "$sat" == 1 ]] && sats[$server]=1
        done
      done
      cells=() ratios=()
      for server in "${servers[@]}"; do
        # shellcheck disable=SC2086
        cells+=("$(printf '%10.0f%s' "$(median ${all[$server]})" "$(mark "${sats[$server]:-0}")")")
      done
      read -ra vesk_runs <<<"${all[vesk]}"
      for server in nginx tuned trivial; do
        read -ra other_runs <<<"${all[$server]}"
        r=()
        for i in "${!vesk_runs[@]}"; do r+=("$(ratio "${vesk_runs[$i]}" "${other_runs[$i]}")"); done
        either=0
        [[ -n "${sats[vesk]:-}${sats[$server]:-}" ]] && either=1
        ratios+=("$(stats "${r[@]}")$(mark "$either")")
      done
      read -ra vesk_cpu <<<"${cpu[vesk]}"
      read -ra tuned_cpu <<<"${cpu[tuned]}"
      c=()
      for i in "${!vesk_cpu[@]}"; do c+=("$(ratio "${tuned_cpu[$i]}" "${vesk_cpu[$i]}")"); done
      printf '%-7s %-6s %-9s %s %s %s %s   %-18s %-18s %-18s %-18s %s\n' "$threads" "$path" "$mode" "${cells[@]}" "${ratios[@]}" \
        "$(stats "${c[@]}")" "$(printf '%s\n' "${clients[@]}" | sort -g | tail -1)"
      if [[ "$path" == frame && "$mode" == keep-alive ]]; then
        for server in "${servers[@]}"; do
          # shellcheck disable=SC2086
          peak[$server]="$(median ${all[$server]})"
        done
      fi
      if [[ "$path" == frame && "$mode" == new-conn ]]; then open_report="$(open_load)"; fi
    done
  done
  echo "$open_report"

  # The room's mix, as many connections as it takes, against the static
  # frame; the frame and list bodies change with every post, so of the mix
  # only the framing, the status and each posted line's showing are checked.
  declare -A best_all=() best_sat=()
  levels=()
  for _ in $(seq "$runs"); do
    refresh_room "$vesk_port"
    for server in vesk nginx tuned; do
      best=0 best_level=0 best_s=0
      for level in $mix_levels; do
        if [[ "$server" == vesk ]]; then
          measure "$vesk_pid" closed --port "$vesk_port" --connections "$level" --seconds "$mix_duration" \
            --users "$room_users" --keys "$room_keys_file" \
            --req 0.25 GET "$mix_frame_target" - - \
            --req 0.1 GET "$list_target" - - \
            --req 0.1 POST /vesk.dll?ODefault2 "$post_body" "$post_accepted"
        else
          measure "$(pid_of "$server")" closed --port "$(port_of "$server")" --connections "$level" \
            --seconds "$mix_duration" --req 1 GET /frame.htm - "$www/frame.htm"
        fi
        if ((p99 < p99_limit)) && awk -v a="$rps" -v b="$best" 'BEGIN { exit !(a > b) }'; then
          best="$rps" best_level="$level" best_s="$sat"
        fi
      done
      best_all[$server]+="$best "
      [[ "$best_s" == 1 ]] && best_sat[$server]=1
      [[ "$server" == vesk ]] && levels+=("$best_level")
    done
  done
  read -ra vesk_runs <<<"${best_all[vesk]}"
  ratios=()
  for server in nginx tuned; do
    read -ra other_runs <<<"${best_all[$server]}"
    r=()
    for i in "${!vesk_runs[@]}"; do r+=("$(ratio "${vesk_runs[$i]}" "${other_runs[$i]}")"); done
    either=0
    [[ -n "${best_sat[vesk]:-}${best_sat[$server]:-}" ]] && either=1
    ratios+=("$(stats "${r[@]}")$(mark "$either")")
  done
  # shellcheck disable=SC2086
  printf '%-7s %-6s %-9s %10.0f%s %10.0f%s %10.0f%s %11s   %-18s %-18s %-18s %s\n' "$threads" mix "p99<$((p99_limit / 1000))ms" \
    "$(median ${best_all[vesk]})" "$(mark "${best_sat[vesk]:-0}")" "$(median ${best_all[nginx]})" \
    "$(mark "${best_sat[nginx]:-0}")" "$(median ${best_all[tuned]})" "$(mark "${best_sat[tuned]:-0}")" - \
    "${ratios[@]}" - "(vesk at ${levels[*]} connections)"

  # Idle kept-alive connections: what each costs while open, and whether
  # the memory goes back once they close. Fresh servers (vesk with its room
  # filled again), so that memory the loads above left behind does not
  # hide what the connections take.
  stop_pid "$plain_pid"
  stop_pid "$tuned_pid"
  stop_pid "$vesk_pid"
  start_vesk "idle$threads" "$threads" "$server_cpus" >/dev/null
  fill_room "$vesk_port"
  start_nginx "$threads" "$server_cpus" "$www"
  plain_port="$nginx_port" plain_pid="$nginx_pid"
  start_nginx "$threads" "$server_cpus" "$www" tuned
  tuned_port="$nginx_port" tuned_pid="$nginx_pid"
  sleep 0.5
  echo "        idle kept-alive connections, fresh servers: resident memory before, with them open (per connection),"
  echo "        ${idle_settle}s after they closed, against the server's at its start (vesk: with its room full)"
  for server in vesk nginx tuned; do
    pid="$(pid_of "$server")"
    start="$(rss_kb "$pid")"
    for n in $idle_levels; do
      before="$(rss_kb "$pid")"
      out="$work/hold.$server.$n"
      : >"$out"
      taskset -c "$load_cpus" "$load" hold --port "$(port_of "$server")" --connections "$n" --target /chat.htm \
        --seconds 600 >"$out" &
      hold_pid=$!
      until grep -q '^held=' "$out"; do
        kill -0 "$hold_pid" 2>/dev/null || bench_die "could not hold $n idle connections to $server"
        sleep 0.05
      done
      sleep 0.5
      with="$(rss_kb "$pid")"
      stop_pid "$hold_pid"
      sleep "$idle_settle"
      after="$(rss_kb "$pid")"
      awk -v s="$server" -v n="$n" -v a="$before" -v b="$with" -v c="$after" -v z="$start" 'BEGIN {
        printf "        %-6s %6d idle: %7d kB -> %7d kB (%6.2f kB each), %7d kB after (%+.1f%% of the start, %d kB)\n",
          s, n, a, b, (b - a) / n, c, z ? (c - z) * 100 / z : 0, z }'
    done
  done

  stop_pid "$plain_pid"
  stop_pid "$tuned_pid"
  for page in login list frame; do stop_pid "${trivial_pids[$page]}"; done
  stop_pid "$vesk_pid"
done
