# Shared by the benchmark scripts (sourced): the tools of a build, a work folder removed
# on exit, the local mock upstream, and the gateway with every listed upstream host
# dialled at the mock.

# bench_setup BUILD_DIR NAME: sets gateway, tool and work; installs the cleanup.
bench_setup() {
  gateway=$1/gateway/cmd/plexmoor-gateway/plexmoor-gateway
  tool=$1/bench/plexmoor-bench
  for f in "$gateway" "$tool"; do
    [ -x "$f" ] || { echo "missing $f: build first" >&2; exit 1; }
  done
  work=$(mktemp -d "${TMPDIR:-/tmp}/plexmoor-$2.XXXXXX")
  mock_pid=""
  gw_pid=""
  trap bench_cleanup EXIT
}

bench_cleanup() {
  [ -n "$gw_pid" ] && kill -TERM "$gw_pid" 2>/dev/null && wait "$gw_pid" 2>/dev/null || true
  [ -n "$mock_pid" ] && kill "$mock_pid" 2>/dev/null && wait "$mock_pid" 2>/dev/null || true
  exec 3>&- 2>/dev/null || true
  rm -rf "$work"
}

# bench_start_mock: sets mock_pid and mock_addr. The mock serves until its standard
# input (our fd 3) closes.
bench_start_mock() {
  mkfifo "$work/mock.in"
  "$tool" mock <"$work/mock.in" >"$work/mock.out" &
  mock_pid=$!
  exec 3>"$work/mock.in"
  for _ in $(seq 100); do
    grep -q '^listening ' "$work/mock.out" 2>/dev/null && break
    sleep 0.05
  done
  mock_addr=$(sed -n 's/^listening //p' "$work/mock.out")
  [ -n "$mock_addr" ] || { echo "mock upstream did not start" >&2; exit 1; }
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
