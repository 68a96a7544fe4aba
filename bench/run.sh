#!/usr/bin/env bash
# Benchmarks the gateway against a local mock upstream, side by side with the mock
# called directly: whole chat requests at 1 and 64 connections, stream time to
# first byte, and the gateway's resident memory idle and after the load.
#
#   bench/run.sh BUILD_DIR [SECONDS]
set -euo pipefail

build=${1:?usage: bench/run.sh BUILD_DIR [SECONDS]}
secs=${2:-3}
gateway=$build/gateway/cmd/plexmoor-gateway/plexmoor-gateway
tool=$build/bench/plexmoor-bench
for f in "$gateway" "$tool"; do
  [ -x "$f" ] || { echo "missing $f: build first" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/plexmoor-bench.XXXXXX")
mock_pid=""
gw_pid=""
cleanup() {
  [ -n "$gw_pid" ] && kill -TERM "$gw_pid" 2>/dev/null && wait "$gw_pid" 2>/dev/null || true
  [ -n "$mock_pid" ] && kill "$mock_pid" 2>/dev/null && wait "$mock_pid" 2>/dev/null || true
  exec 3>&- 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The mock serves until its standard input (our fd 3) closes.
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

port=$("$tool" port)
sock=$work/home/gateway.sock
PLEXMOOR_HOME=$work/home PLEXMOOR_HTTP_ADDR=127.0.0.1:$port \
  PLEXMOOR_TEST_DIAL_MAP="api.openai.com:443=$mock_addr" \
  "$gateway" serve 2>"$work/gateway.err" &
gw_pid=$!
for _ in $(seq 200); do
  grep -q 'msg=listening' "$work/gateway.err" 2>/dev/null && break
  sleep 0.05
done
grep -q 'msg=listening' "$work/gateway.err" || { cat "$work/gateway.err" >&2; exit 1; }

minted=$("$tool" mgmt "$sock" POST /v1/client-keys '{"name":"bench"}')
key=$(printf '%s' "$minted" | sed -n 's/.*"key":"\([^"]*\)".*/\1/p')
"$tool" mgmt "$sock" PUT /v1/providers/openai '{"models":["bench-model"]}' >/dev/null
"$tool" mgmt "$sock" POST /v1/providers/openai/secret '{"key":"sk-bench-0123456789abcdef"}' >/dev/null

rss_kib() {
  if [ -r "/proc/$1/status" ]; then
    awk '/^VmRSS:/ {print $2}' "/proc/$1/status"
  else
    ps -o rss= -p "$1" | tr -d ' '
  fi
}
sleep 0.5
rss_idle=$(rss_kib "$gw_pid")

direct=http://$mock_addr/v1/chat/completions
through=http://127.0.0.1:$port/v1/chat/completions
field() { printf '%s' "$1" | tr ' ' '\n' | sed -n "s/^$2=//p"; }

printf 'plexmoor-gateway benchmark: %s s per run, %s cores, mock upstream on %s\n\n' \
  "$secs" "$(nproc 2>/dev/null || sysctl -n hw.ncpu)" "$mock_addr"
printf '%-28s %12s %12s %10s %10s %8s\n' "run" "requests/s" "" "p50 us" "p99 us" "errors"
for conns in 1 64; do
  d=$("$tool" load "$direct" "$conns" "$secs")
  g=$("$tool" load "$through" "$conns" "$secs" "$key")
  for pair in "direct:$d" "gateway:$g"; do
    name=${pair%%:*}
    line=${pair#*:}
    printf '%-28s %12s %12s %10s %10s %8s\n' "whole, $conns conn, $name" "$(field "$line" rps)" "" \
      "$(field "$line" p50_us)" "$(field "$line" p99_us)" "$(field "$line" errors)"
  done
  printf '%-28s %12s %12s %10s %10s\n' "whole, $conns conn, added" "" "" \
    "$(($(field "$g" p50_us) - $(field "$d" p50_us)))" "$(($(field "$g" p99_us) - $(field "$d" p99_us)))"
done
echo
printf '%-28s %12s %12s %10s %10s %8s\n' "stream" "requests/s" "" "TTFB p50" "TTFB p99" "errors"
for conns in 1 64; do
  d=$("$tool" load "$direct" "$conns" "$secs" stream)
  g=$("$tool" load "$through" "$conns" "$secs" stream "$key")
  for pair in "direct:$d" "gateway:$g"; do
    name=${pair%%:*}
    line=${pair#*:}
    printf '%-28s %12s %12s %10s %10s %8s\n' "stream, $conns conn, $name" "$(field "$line" rps)" "" \
      "$(field "$line" ttfb_p50_us)" "$(field "$line" ttfb_p99_us)" "$(field "$line" errors)"
  done
done

rss_after=$(rss_kib "$gw_pid")
rows=$("$tool" mgmt "$sock" GET '/v1/usage/requests?limit=1' | grep -c '"id":"ru_' || true)
echo
printf 'gateway resident memory: %s KiB idle, %s KiB after the load\n' "$rss_idle" "$rss_after"
printf 'ledger writes on: %s\n' "$([ "$rows" -gt 0 ] && echo "yes (request usage recorded)" || echo "NO ROWS")"
