#!/usr/bin/env bash
# Benchmarks the gateway against a local mock upstream, side by side with the mock
# called directly: whole chat requests at 1 and 64 connections (requests/s, the
# throughput ratio, added p50 and p99, the gateway's p99.9 and slowest request, its
# CPU per request), the time a stream's first and last byte are delayed, and the
# gateway's resident memory idle and after the load. The one-connection run through
# the gateway times at least 30,000 requests, so that it crosses many checkpoints
# of the ledger's log.
#
#   bench/run.sh BUILD_DIR [SECONDS]
set -euo pipefail

build=${1:?usage: bench/run.sh BUILD_DIR [SECONDS]}
secs=${2:-3}
. "$(dirname "$0")/lib.sh"
bench_setup "$build" bench
bench_start_mock
bench_start_gateway api.openai.com
bench_configure openai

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

printf 'plexmoor-gateway benchmark: %s s per run, %s cores, mock upstream on %s\n' \
  "$secs" "$(nproc 2>/dev/null || sysctl -n hw.ncpu)" "$mock_addr"
printf 'cpu: %s\n\n' "$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo 2>/dev/null | head -1)"

# Whole chat answers: direct and through the gateway, side by side.
printf '%-22s %10s %9s %9s %10s %10s %8s %8s %9s %9s %7s\n' "whole chat" "direct/s" "gw/s" \
  "ratio" "added p50" "added p99" "gw p50" "gw p99" "gw p99.9" "slowest" "cpu/req"
for conns in 1 64; do
  d=$("$tool" load "$direct" "$conns" "$secs")
  min=""
  [ "$conns" = 1 ] && min=min=30000
  t0=$(cpu_ticks "$gw_pid")
  g=$("$tool" load "$through" "$conns" "$secs" $min "$key")
  t1=$(cpu_ticks "$gw_pid")
  cpu_us=$(per_request "$((t1 - t0))" "$g")
  ratio=$(share "$d" "$g")
  printf '%-22s %10s %9s %9s %8s us %7s us %8s %8s %9s %9s %4s us\n' "$conns connection(s)" \
    "$(field "$d" rps)" "$(field "$g" rps)" "$ratio" \
    "$(($(field "$g" p50_us) - $(field "$d" p50_us)))" \
    "$(($(field "$g" p99_us) - $(field "$d" p99_us)))" \
    "$(field "$g" p50_us)" "$(field "$g" p99_us)" "$(field "$g" p999_us)" \
    "$(field "$g" max_us)" "$cpu_us"
  [ "$conns" = 1 ] && echo "  (gateway: $(field "$g" requests) requests timed)"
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
