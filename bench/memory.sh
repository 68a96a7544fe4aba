#!/usr/bin/env bash
# Measures the gateway's resident memory around one large translated request: a
# body of 600,000 short turns (about 26 MB) in the client dialect, routed to a
# local mock upstream of another dialect, so it is translated. Reports the peak
# resident set (VmHWM) above idle and the resident set a few seconds after the
# answer. DIRECTION is CLIENT-UPSTREAM, each of chat, messages, responses (client
# only) and gemini (upstream only); default messages-chat.
#
#   bench/memory.sh BUILD_DIR [DIRECTION] [SETTLE_SECONDS]
set -euo pipefail

usage="usage: bench/memory.sh BUILD_DIR [DIRECTION] [SETTLE_SECONDS]"
build=${1:?$usage}
direction=${2:-messages-chat}
settle=${3:-3}
client=${direction%%-*}
upstream=${direction#*-}
case $client in
  chat) path=/v1/chat/completions ;;
  messages) path=/v1/messages ;;
  responses) path=/v1/responses ;;
  *) echo "$usage" >&2; exit 1 ;;
esac
case $upstream in
  chat) provider=openai ;;
  messages) provider=anthropic ;;
  gemini) provider=gemini ;;
  *) echo "$usage" >&2; exit 1 ;;
esac
command -v curl >/dev/null || { echo "curl is needed" >&2; exit 1; }
. "$(dirname "$0")/lib.sh"
bench_setup "$build" memory
bench_start_mock
bench_start_gateway api.openai.com api.anthropic.com generativelanguage.googleapis.com
bench_configure "$provider"

list=messages
[ "$client" = responses ] && list=input
awk -v list="$list" 'BEGIN {
  printf "{\"model\":\"bench-model\",\"max_tokens\":100,\"%s\":[", list
  for (i = 0; i < 600000; i++) {
    if (i > 0) printf ","
    if (i % 2 == 0) printf "{\"role\":\"user\",\"content\":\"question %d\"}", i
    else printf "{\"role\":\"assistant\",\"content\":\"answer %d\"}", i
  }
  printf "]}"
}' >"$work/body.json"
body_bytes=$(stat -c %s "$work/body.json")

kib() { awk -v k="$2" '$1 == k ":" {print $2}' "/proc/$1/status"; }
sleep 0.5
idle=$(kib "$gw_pid" VmRSS)
base_hwm=$(kib "$gw_pid" VmHWM)

start=$(date +%s.%N)
status=$(curl -s -o "$work/answer.json" -w '%{http_code}' -X POST \
  -H "Authorization: Bearer $key" -H 'Content-Type: application/json' \
  --data-binary "@$work/body.json" "http://127.0.0.1:$port$path")
took=$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { print b - a }')
peak=$(kib "$gw_pid" VmHWM)
sleep "$settle"
after=$(kib "$gw_pid" VmRSS)

printf '%s: body %d bytes, answer status %s in %.2f s\n' "$direction" "$body_bytes" "$status" "$took"
printf 'resident idle: %d KiB (peak before: %d KiB)\n' "$idle" "$base_hwm"
printf 'peak resident above idle: %d KiB (%.2f times the body)\n' "$((peak - idle))" \
  "$(awk -v d="$((peak - idle))" -v n="$body_bytes" 'BEGIN { print d * 1024 / n }')"
printf 'resident %s s after the answer: %d KiB\n' "$settle" "$after"
