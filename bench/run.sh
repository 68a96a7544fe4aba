#!/usr/bin/env bash
# Benchmarks the gateway against a local mock upstream, side by side with the mock
# called directly: whole chat requests at 1 and 64 connections (requests/s, the
# throughput ratio, added p50 and p99, the gateway's CPU per request), the time a
# stream's first and last byte are delayed, and the gateway's resident memory
# idle and after the load.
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
# CPU time (user + system) of the gateway process, in clock ticks.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat" 2>/dev/null || echo 0; }
tick_hz=$(getconf CLK_TCK 2>/dev/null || echo 100)

printf 'plexmoor-gateway benchmark: %s s per run, %s cores, mock upstream on %s\n' \
  "$secs" "$(nproc 2>/dev/null || sysctl -n hw.ncpu)" "$mock_addr"
printf 'cpu: %s\n\n' "$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo 2>/dev/null | head -1)"

# Whole chat answers: direct and through the gateway, side by side.
printf '%-22s %10s %9s %9s %10s %10s %8s %8s %7s\n' "whole chat" "direct/s" "gw/s" "ratio" \
  "added p50" "added p99" "gw p50" "gw p99" "cpu/req"
for conns in 1 64; do
  d=$("$tool" load "$direct" "$conns" "$secs")
  t0=$(cpu_ticks "$gw_pid")
  g=$("$tool" load "$through" "$conns" "$secs" "$key")
  t1=$(cpu_ticks "$gw_pid")
  reqs=$(field "$g" requests)
  cpu_us=$(awk -v t="$((t1 - t0))" -v hz="$tick_hz" -v n="$reqs" \
    'BEGIN { if (n > 0) printf "%.0f", t * 1e6 / hz / n; else print "-" }')
  ratio=$(awk -v g="$(field "$g" rps)" -v d="$(field "$d" rps)" \
    'BEGIN { if (d > 0) printf "%.1f%%", 100 * g / d; else print "-" }')
  printf '%-22s %10s %9s %9s %8s us %7s us %8s %8s %4s us\n' "$conns connection(s)" \
    "$(field "$d" rps)" "$(field "$g" rps)" "$ratio" \
    "$(($(field "$g" p50_us) - $(field "$d" p50_us)))" \
    "$(($(field "$g" p99_us) - $(field "$d" p99_us)))" \
    "$(field "$g" p50_us)" "$(field "$g" p99_us)" "$cpu_us"
  [ "$(field "$d" errors)" = 0 ] && [ "$(field "$g" errors)" = 0 ] ||
    echo "  errors: direct $(field "$d" errors), gateway $(field "$g" errors)"
done
echo

# Streamed chat answers: the time the gateway adds to the first and the last byte.
printf '%-22s %10s %9s %11s %11s %11s %11s\n' "stream" "direct/s" "gw/s" "+first p50" \
  "+first p99" "+last p50" "+last p99"
for conns in 1 64; do
  d=$("$tool" load "$direct" "$conns" "$secs" stream)
  g=$("$tool" load "$through" "$conns" "$secs" stream "$key")
  printf '%-22s %10s %9s %8s us %8s us %8s us %8s us\n' "$conns connection(s)" \
    "$(field "$d" rps)" "$(field "$g" rps)" \
    "$(($(field "$g" ttfb_p50_us) - $(field "$d" ttfb_p50_us)))" \
    "$(($(field "$g" ttfb_p99_us) - $(field "$d" ttfb_p99_us)))" \
    "$(($(field "$g" p50_us) - $(field "$d" p50_us)))" \
    "$(($(field "$g" p99_us) - $(field "$d" p99_us)))"
  [ "$(field "$d" errors)" = 0 ] && [ "$(field "$g" errors)" = 0 ] ||
    echo "  errors: direct $(field "$d" errors), gateway $(field "$g" errors)"
done

rss_after=$(rss_kib "$gw_pid")
rows=$("$tool" mgmt "$sock" GET '/v1/usage/requests?limit=1' | grep -c '"id":"ru_' || true)
echo
printf 'gateway resident memory: %s MiB idle, %s MiB after the load\n' \
  "$(awk -v k="$rss_idle" 'BEGIN { printf "%.1f", k / 1024 }')" \
  "$(awk -v k="$rss_after" 'BEGIN { printf "%.1f", k / 1024 }')"
printf 'ledger writes on: %s\n' "$([ "$rows" -gt 0 ] && echo "yes (request usage recorded)" || echo "NO ROWS")"
