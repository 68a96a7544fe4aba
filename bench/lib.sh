# Shared by the benchmark scripts (sourced): the tools of a build, a work folder removed
# on exit, the tools served beside the gateway (the mock upstream, the relay), the gateway with
# every listed upstream host dialled at the mock, and the fields of the load tool's lines.

# bench_setup BUILD_DIR NAME: sets gateway, tool and work; installs the cleanup.
bench_setup() {
  gateway=$1/gateway/cmd/plexmoor-gateway/plexmoor-gateway
  tool=$1/bench/plexmoor-bench
  for f in "$gateway" "$tool"; do
    [ -x "$f" ] || { echo "missing $f: build first" >&2; exit 1; }
  done
  work=$(mktemp -d "${TMPDIR:-/tmp}/plexmoor-$2.XXXXXX")
  served_pids=()
  served_fds=()
  gw_pid=""
  trap bench_cleanup EXIT
}

bench_cleanup() {
  [ -n "$gw_pid" ] && kill -TERM "$gw_pid" 2>/dev/null && wait "$gw_pid" 2>/dev/null || true
  local pid fd
  for pid in "${served_pids[@]}"; do
    kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  done
  for fd in "${served_fds[@]}"; do
    exec {fd}>&- 2>/dev/null || true
  done
  rm -rf "$work"
}

# bench_serve NAME ARGS...: runs "$tool" ARGS..., which prints "listening ADDR" and
# serves until its standard input (a fifo held open here) closes; sets served_pid and
# served_addr.
bench_serve() {
  local name=$1 fd
  shift
  mkfifo "$work/$name.in"
  "$tool" "$@" <"$work/$name.in" >"$work/$name.out" &
  served_pid=$!
  served_pids+=("$served_pid")
  exec {fd}>"$work/$name.in"
  served_fds+=("$fd")
  for _ in $(seq 100); do
    grep -q '^listening ' "$work/$name.out" 2>/dev/null && break
    sleep 0.05
  done
  served_addr=$(sed -n 's/^listening //p' "$work/$name.out")
  [ -n "$served_addr" ] || { echo "$name did not start" >&2; exit 1; }
}

# bench_start_mock: the local mock upstream; sets mock_pid and mock_addr.
bench_start_mock() {
  bench_serve mock mock
  mock_pid=$served_pid
  mock_addr=$served_addr
}

# field LINE NAME: the value of NAME=... in a line of the load tool.
field() { printf '%s' "$1" | tr ' ' '\n' | sed -n "s/^$2=//p"; }
# cpu_ticks PID: the process's CPU time (user + system), in clock ticks of tick_hz.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat" 2>/dev/null || echo 0; }
tick_hz=$(getconf CLK_TCK 2>/dev/null || echo 100)
# per_request TICKS LINE: CPU microseconds per request of a load line, from TICKS.
per_request() {
  awk -v t="$1" -v hz="$tick_hz" -v n="$(field "$2" requests)" \
    'BEGIN { if (n > 0) printf "%.0f", t * 1e6 / hz / n; else print "-" }'
}
# share DIRECT_LINE OTHER_LINE: the other run's requests/s as a share of the direct one's.
share() {
  awk -v g="$(field "$2" rps)" -v d="$(field "$1" rps)" \
    'BEGIN { if (d > 0) printf "%.1f%%", 100 * g / d; else print "-" }'
}

# bench_start_gateway HOST...: the gateway on its defaults with each HOST:443 dialled at
# the mock; sets gw_pid, port and sock.
bench_start_gateway() {
  local map="" host
  for host in "$@"; do map="${map:+$map,}$host:443=$mock_addr"; done
  port=$("$tool" port)
  sock=$work/home/gateway.sock
  PLEXMOOR_HOME=$work/home PLEXMOOR_HTTP_ADDR=127.0.0.1:$port PLEXMOOR_TEST_DIAL_MAP="$map" \
    "$gateway" serve 2>"$work/gateway.err" &
  gw_pid=$!
  for _ in $(seq 200); do
    grep -q 'msg=listening' "$work/gateway.err" 2>/dev/null && break
    sleep 0.05
  done
  grep -q 'msg=listening' "$work/gateway.err" || { cat "$work/gateway.err" >&2; exit 1; }
}

# bench_configure PROVIDER: a client key (sets key), the provider's model list and its
# upstream key.
bench_configure() {
  local minted
  minted=$("$tool" mgmt "$sock" POST /v1/client-keys '{"name":"bench"}')
  key=$(printf '%s' "$minted" | sed -n 's/.*"key":"\([^"]*\)".*/\1/p')
  "$tool" mgmt "$sock" PUT "/v1/providers/$1" '{"models":["bench-model"]}' >/dev/null
  "$tool" mgmt "$sock" POST "/v1/providers/$1/secret" '{"key":"sk-bench-0123456789abcdef"}' \
    >/dev/null
}
