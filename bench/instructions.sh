#!/usr/bin/env bash
# Counts the instructions the gateway runs per proxied request, under callgrind:
# one keep-alive connection to a local mock upstream, whole or streamed chat
# answers. Unlike timings, the count repeats from run to run whatever else the
# machine is doing, so it shows what a change to the hot path saves.
#
#   bench/instructions.sh BUILD_DIR [SECONDS] [stream]
#
# Needs valgrind. The profile is kept (its path is printed) for callgrind_annotate.
set -euo pipefail

build=${1:?usage: bench/instructions.sh BUILD_DIR [SECONDS] [stream]}
secs=${2:-8}
mode=${3:-}
command -v valgrind >/dev/null || { echo "valgrind is not installed" >&2; exit 1; }
. "$(dirname "$0")/lib.sh"
bench_setup "$build" instructions
out=${TMPDIR:-/tmp}/plexmoor-callgrind.$$
wrap=$work/callgrind.sh
printf '#!/bin/sh\nexec valgrind --tool=callgrind --instr-atstart=no --callgrind-out-file=%s %s "$@"\n' \
  "$out" "$gateway" >"$wrap"
chmod +x "$wrap"
gateway=$wrap
bench_start_mock
bench_start_gateway api.openai.com
bench_configure openai
through=http://127.0.0.1:$port/v1/chat/completions

# Warm up uninstrumented (connection pools, statement caches), then count.
"$tool" load "$through" 1 2 $mode "$key" >/dev/null
callgrind_control -i on "$gw_pid" >/dev/null
res=$("$tool" load "$through" 1 "$secs" $mode "$key")
callgrind_control -d "$gw_pid" >/dev/null
callgrind_control -i off "$gw_pid" >/dev/null
n=$(printf '%s' "$res" | sed -n 's/.*requests=\([0-9]*\).*/\1/p')
profile=$(ls -t "$out"* | head -1)
total=$(callgrind_annotate "$profile" 2>/dev/null | awk '/PROGRAM TOTALS/ {gsub(",", "", $1); print $1}')
[ -n "$n" ] && [ "$n" -gt 0 ] && [ -n "$total" ] || { echo "no requests counted" >&2; exit 1; }
printf 'instructions per proxied request (%s): %s over %s requests\nprofile: %s\n' \
  "${mode:-whole}" "$((total / n))" "$n" "$profile"
