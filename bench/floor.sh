#!/usr/bin/env bash
# What a proxy that does no work at all adds on this machine: the mock called directly
# and through a relay that only copies bytes, one thread per connection, as the
# gateway runs. Its added latency and throughput share are the floor under the
# gateway's figures in run.sh.
#
#   bench/floor.sh BUILD_DIR [SECONDS]
set -euo pipefail

build=${1:?usage: bench/floor.sh BUILD_DIR [SECONDS]}
secs=${2:-3}
. "$(dirname "$0")/lib.sh"
bench_setup "$build" floor
bench_start_mock

bench_serve relay relay "$mock_addr"
relay_pid=$served_pid
relay_addr=$served_addr

printf 'relay floor: %s s per run, %s cores, mock upstream on %s\n\n' \
  "$secs" "$(nproc 2>/dev/null || sysctl -n hw.ncpu)" "$mock_addr"
printf '%-22s %10s %9s %9s %10s %10s %11s %7s\n' "" "direct/s" "relay/s" "ratio" \
  "added p50" "added p99" "+first p50" "cpu/req"
for mode in whole stream; do
  for conns in 1 64; do
    s=""
    [ "$mode" = stream ] && s=stream
    d=$("$tool" load "http://$mock_addr/v1/chat/completions" "$conns" "$secs" $s)
    t0=$(cpu_ticks "$relay_pid")
    r=$("$tool" load "http://$relay_addr/v1/chat/completions" "$conns" "$secs" $s)
    t1=$(cpu_ticks "$relay_pid")
    cpu_us=$(per_request "$((t1 - t0))" "$r")
    ratio=$(share "$d" "$r")
    printf '%-22s %10s %9s %9s %8s us %7s us %8s us %4s us\n' "$mode, $conns conn(s)" \
      "$(field "$d" rps)" "$(field "$r" rps)" "$ratio" \
      "$(($(field "$r" p50_us) - $(field "$d" p50_us)))" \
      "$(($(field "$r" p99_us) - $(field "$d" p99_us)))" \
      "$(($(field "$r" ttfb_p50_us) - $(field "$d" ttfb_p50_us)))" "$cpu_us"
  done
done
