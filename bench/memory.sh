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
gateway=$build/gateway/cmd/plexmoor-gateway/plexmoor-gateway
tool=$build/bench/plexmoor-bench
for f in "$gateway" "$tool"; do
  [ -x "$f" ] || { echo "missing $f: build first" >&2; exit 1; }
done
command -v curl >/dev/null || { echo "curl is needed" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/plexmoor-memory.XXXXXX")
mock_pid=""
gw_pid=""
cleanup() {
  [ -n "$gw_pid" ] && kill -TERM "$gw_pid" 2>/dev/null && wait "$gw_pid" 2>/dev/null || true
  [ -n "$mock_pid" ] && kill "$mock_pid" 2>/dev/null && wait "$mock_pid" 2>/dev/null || true
  exec 3>&- 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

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
  PLEXMOOR_TEST_DIAL_MAP="api.openai.com:443=$mock_addr,api.anthropic.com:443=$mock_addr,generativelanguage.googleapis.com:443=$mock_addr" \
  "$gateway" serve 2>"$work/gateway.err" &
gw_pid=$!
for _ in $(seq 200); do
  grep -q 'msg=listening' "$work/gateway.err" 2>/dev/null && break
  sleep 0.05
done
grep -q 'msg=listening' "$work/gateway.err" || { cat "$work/gateway.err" >&2; exit 1; }

minted=$("$tool" mgmt "$sock" POST /v1/client-keys '{"name":"bench"}')
key=$(printf '%s' "$minted" | sed -n 's/.*"key":"\([^"]*\)".*/\1/p')
"$tool" mgmt "$sock" PUT "/v1/providers/$provider" '{"models":["bench-model"]}' >/dev/null
"$tool" mgmt "$sock" POST "/v1/providers/$provider/secret" '{"key":"sk-bench-0123456789abcdef"}' >/dev/null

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
took=$(echo "$(date +%s.%N) - $start" | bc)
peak=$(kib "$gw_pid" VmHWM)
sleep "$settle"
after=$(kib "$gw_pid" VmRSS)

printf '%s: body %d bytes, answer status %s in %.2f s\n' "$direction" "$body_bytes" "$status" "$took"
printf 'resident idle: %d KiB (peak before: %d KiB)\n' "$idle" "$base_hwm"
printf 'peak resident above idle: %d KiB (%.2f times the body)\n' "$((peak - idle))" \
  "$(echo "($peak - $idle) * 1024 / $body_bytes" | bc -l)"
printf 'resident %s s after the answer: %d KiB\n' "$settle" "$after"
