# shellcheck shell=bash
# The targets and bodies below are for the scripts that source this.
# shellcheck disable=SC2034
# Shared by the server benchmarks (sourced, not run): starting vesk-server,
# nginx and the trivial server on free loopback ports, filling the room,
# fetching answers, reading a process's CPU time and memory, and cleaning up
# on exit.
#
# The sourcing script sets `build` (the build folder) first.

work="$(mktemp -d)"
chmod 755 "$work"  # nginx's workers run as another user
bench_pids=()
bench_cleanup() {
  for pid in "${bench_pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap bench_cleanup EXIT

bench_die() {
  echo "$(basename "$0"): $*" >&2
  exit 1
}

bench_need() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || [[ -x "/usr/sbin/$tool" ]] ||
      bench_die "needs $tool (as root: apt-get install $tool)"
  done
}

: "${build:?the sourcing script sets build}"
load="$build/room_load"
trivial="$build/trivial_server"
[[ -x "$build/vesk-server" ]] || bench_die "no $build/vesk-server; build it first (cmake --preset default)"
[[ -x "$load" && -x "$trivial" ]] || bench_die "no $load or $trivial; build with the default preset (it turns the benchmarks on)"

vesk_prefix=()

# The room's limits under the benchmarks: flood control off, so that every
# posted line is an accepted one, and no limit on stays per address, since
# fill_room's 40 users all come from 127.0.0.1. A script may change them
# before start_vesk; start_vesk prints them.
vesk_limits=(--flood-lines 0 --stays-per-address 0)

# start_vesk NAME THREADS CPUS [ARGS...]: vesk-server in a folder of its own
# (no pendaro.cfg) on a free port, pinned to CPUS; sets vesk_port, vesk_pid.
# With `vesk_prefix` set (an array), that command runs the server.
start_vesk() {
  local name="$1" threads="$2" cpus="$3"
  shift 3
  mkdir -p "$work/$name"
  echo "(vesk-server ${vesk_limits[*]}: flood limit off, every posted line is accepted$(
    [[ " ${vesk_limits[*]} " == *" --stays-per-address 0 "* ]] && echo "; any number of stays from one address"))"
  (cd "$work/$name" && exec taskset -c "$cpus" "${vesk_prefix[@]}" "$build/vesk-server" --port 0 \
    --threads "$threads" --max-connections 20000 "${vesk_limits[@]}" "$@") >"$work/$name/out" 2>"$work/$name/err" &
  vesk_pid=$!
  bench_pids+=("$vesk_pid")
  vesk_port=""
  for _ in $(seq 600); do
    vesk_port="$(sed -n 's|^vesk-server listening on http://[^:]*:\([0-9]*\)/$|\1|p' "$work/$name/out")"
    [[ -n "$vesk_port" ]] && return 0
    sleep 0.05
  done
  cat "$work/$name/err" >&2
  bench_die "vesk-server did not start"
}

stop_pid() {
  kill -TERM "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

# http PORT METHOD TARGET [BODY]: the body of the answer, on stdout.
http() {
  local port="$1" method="$2" target="$3" body="${4:-}"
  exec 3<>"/dev/tcp/127.0.0.1/$port"
  if [[ "$method" == POST ]]; then
    printf 'POST %s HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: %d\r\n\r\n%s' \
      "$target" "${#body}" "$body" >&3
  else
    printf 'GET %s HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n' "$target" >&3
  fi
  sed '1,/^\r$/d' <&3
  exec 3<&-
}

# http_fields PORT TARGET: the header lines of a GET's answer, one a line,
# without the status line, Content-Length and Connection.
http_fields() {
  exec 3<>"/dev/tcp/127.0.0.1/$1"
  printf 'GET %s HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n' "$2" >&3
  sed -n '2,/^\r$/p' <&3 | tr -d '\r' | grep -a -v -i '^\(content-length\|connection\):' | grep -a . || true
  exec 3<&-
}

# The room the benchmarks measure: 40 users (user0 to user39, all from
# 127.0.0.1) and a full ring of 13 lines. Each user enters as a browser
# does, through the entry page, and its frames use the key the frameset
# names; fill_room writes the keys to room_keys_file, one a line, for
# room_load's "{k}" (--keys), and sets frame_target, user5's message frame.
room_users=40
room_keys=()
room_keys_file="$work/room_keys"
frame_target=''
list_target='/vesk.dll?OWho'
mix_frame_target='/vesk.dll?ODefault?nick=user{u}&wtorg={k}'
# A posted line, numbered ({n}) so that the frame answering it shows that
# very line when the room accepted it: room_load's "~" check.
post_body='nick=user{u}&wt=1&wtorg={k}&color=red&talk=%B9%DD%B0%A1%BF%F6%BF%E4+%BF%E4%C1%F2+%BE%EE%B6%B2%BC%BC%BF%E4+{n}&talk2='
post_accepted='~ {n}</font>'
# The same line as the live page posts it; its answer is "taken".
live_post_body='nick=user{u}&wtorg={k}&color=red&talk=%B9%DD%B0%A1%BF%F6%BF%E4+%BF%E4%C1%F2+%BE%EE%B6%B2%BC%BC%BF%E4+{n}'

# Loads every user's message frame: keeps them from being reaped as idle (a
# user who has not reloaded for a minute leaves the list).
refresh_room() {
  local i
  for i in $(seq 0 $((room_users - 1))); do
    http "$1" GET "/vesk.dll?ODefault?nick=user$i&wtorg=${room_keys[$i]}" >/dev/null
  done
}

# room_count PORT: the room's own count of users, the N of the user list's
# "(N/MAX)".
room_count() {
  http "$1" GET "$list_target" | grep -a -o '([0-9]*/[0-9]*)' | sed -n 's|^(\([0-9]*\)/.*|\1|p' | sed -n 1p
}

fill_room() {
  local port="$1" i key count page
  room_keys=()
  : >"$room_keys_file"
  for i in $(seq 0 $((room_users - 1))); do
    key="$(http "$port" GET "/vesk.dll?Default?nick=user$i&color=red" | grep -a -o 'wtorg=[0-9]*' | sed -n 1p)"
    key="${key#wtorg=}"
    [[ -n "$key" ]] || bench_die "the entry page gave user$i no key"
    room_keys+=("$key")
    echo "$key" >>"$room_keys_file"
    page="$(http "$port" GET "/vesk.dll?ODefault?nick=user$i&wtorg=$key")"
    [[ "$page" == *"ODefault?nick=user$i&"* ]] || bench_die "user$i did not get into the room"
  done
  count="$(room_count "$port")"
  [[ "$count" == "$room_users" ]] || bench_die "the room holds ${count:-no} users, not the $room_users it should"
  frame_target="/vesk.dll?ODefault?nick=user5&wtorg=${room_keys[5]}"
  for i in $(seq 13); do
    http "$port" POST /vesk.dll?ODefault2 \
      "nick=user1&wt=1&wtorg=${room_keys[1]}&color=blue&talk=%BE%C8%B3%E7%C7%CF%BC%BC%BF%E4+$i&talk2=" >/dev/null
  done
}

# start_nginx WORKERS CPUS ROOT [tuned]: nginx serving ROOT as EUC-KR
# pages; sets nginx_port, nginx_pid. Plain, it runs the configuration the
# benchmarks always compared with; "tuned" adds what its operators set for
# small static answers: the open file cache, no TCP_NOPUSH, TCP_NODELAY.
start_nginx() {
  local workers="$1" cpus="$2" root="$3" style="${4:-plain}" nginx_bin dir tuning
  nginx_bin="$(command -v nginx || echo /usr/sbin/nginx)"
  nginx_port=18080
  while (exec 3<>"/dev/tcp/127.0.0.1/$nginx_port") 2>/dev/null; do nginx_port=$((nginx_port + 1)); done
  dir="$work/nginx-$style"
  mkdir -p "$dir"
  tuning='tcp_nopush on;'
  [[ "$style" == tuned ]] && tuning='tcp_nopush off;
  tcp_nodelay on;
  open_file_cache max=1000 inactive=60s;
  open_file_cache_valid 60s;'
  cat >"$dir/nginx.conf" <<CONF
worker_processes $workers;
pid $dir/nginx.pid;
error_log $dir/error.log;
events { worker_connections 20000; }
http {
  access_log off;
  sendfile on;
  $tuning
  keepalive_requests 1000000;
  types { text/html htm; }
  server {
    charset euc-kr;
    listen 127.0.0.1:$nginx_port reuseport;
    root $root;
    add_header Cache-Control no-store;
  }
}
CONF
  taskset -c "$cpus" "$nginx_bin" -c "$dir/nginx.conf" -p "$dir" -g 'daemon off;' &
  nginx_pid=$!
  bench_pids+=("$nginx_pid")
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$nginx_port") 2>/dev/null && return 0
    sleep 0.05
  done
  bench_die "nginx did not start"
}

# start_trivial THREADS CPUS BODY FIELDS: the trivial server answering
# every request with the file BODY and the header lines in the file FIELDS;
# sets trivial_port, trivial_pid.
start_trivial() {
  local threads="$1" cpus="$2" body="$3" fields="$4" out
  out="$(mktemp -p "$work" trivial.XXXX)"
  taskset -c "$cpus" "$trivial" --threads "$threads" --body "$body" --headers "$fields" >"$out" 2>&1 &
  trivial_pid=$!
  bench_pids+=("$trivial_pid")
  trivial_port=""
  for _ in $(seq 100); do
    trivial_port="$(sed -n 's|^trivial_server listening on http://[^:]*:\([0-9]*\)/$|\1|p' "$out")"
    [[ -n "$trivial_port" ]] && return 0
    sleep 0.05
  done
  cat "$out" >&2
  bench_die "trivial_server did not start"
}

# rss_kb PID: resident memory in kB of the process and its children
# (nginx's workers), summed.
rss_kb() {
  local pid total=0 value
  for pid in "$1" $(cat /proc/"$1"/task/*/children 2>/dev/null); do
    value="$(awk '/^VmRSS/ { print $2 }' /proc/"$pid"/status 2>/dev/null)"
    total=$((total + ${value:-0}))
  done
  echo "$total"
}

# cpu_ns PID...: nanoseconds on a CPU so far of the processes and their
# children's threads (nginx's workers are children of its master).
cpu_ns() {
  local pid pids=() children=() total=0 task value
  for pid in "$@"; do
    read -ra children <<<"$(cat /proc/"$pid"/task/*/children 2>/dev/null)"
    pids+=("$pid" "${children[@]}")
  done
  for pid in "${pids[@]}"; do
    for task in /proc/"$pid"/task/*/schedstat; do
      read -r value _ <"$task" 2>/dev/null && total=$((total + value))
    done
  done
  echo "$total"
}

# field LINE KEY: the value of KEY=... in a room_load line.
field() {
  sed -n "s/.*\\b$2=\\([^ ]*\\).*/\\1/p" <<<"$1"
}

# stats A B C...: "min/median/max" of numbers.
stats() {
  printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END {
    m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    printf "%.2f/%.2f/%.2f", v[1], m, v[NR] }'
}
