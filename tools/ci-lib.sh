# shellcheck shell=bash
# Helpers of the CI checks: start a vesk-server on a free port and fetch
# one page from it, with bash alone.

# start_server LOGFILE COMMAND...: starts COMMAND (a vesk-server given
# "--port 0"), waits for its listening line, sets server_pid and server_port.
start_server() {
  local log="$1"
  shift
  "$@" >"$log" 2>&1 &
  server_pid=$!
  server_port=""
  for _ in $(seq 100); do
    server_port=$(sed -n 's|^vesk-server listening on http://127\.0\.0\.1:\([0-9]*\)/$|\1|p' "$log")
    [[ -n "$server_port" ]] && return 0
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "vesk-server did not start:" >&2
  cat "$log" >&2
  return 1
}

# fetch PORT PATH: prints the whole response of a GET.
fetch() {
  exec 3<>"/dev/tcp/127.0.0.1/$1"
  printf 'GET %s HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n' "$2" >&3
  cat <&3
  exec 3<&-
}

# expect_page PORT PATH TEXT: the page answers 200 and holds TEXT.
expect_page() {
  local page
  page=$(fetch "$1" "$2" | tr -d '\r')
  if [[ "$page" != "HTTP/1.1 200 OK"* || "$page" != *"$3"* ]]; then
    echo "GET $2: not the page expected (looked for \"$3\"):" >&2
    echo "$page" | head -20 >&2
    return 1
  fi
}

server_pid=""
stop_server() {
  [[ -n "$server_pid" ]] || return 0
  kill -TERM "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  server_pid=""
}
