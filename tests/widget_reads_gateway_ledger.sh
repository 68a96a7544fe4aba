#!/usr/bin/env bash
# The widget renders the allowance windows of a ledger that a real gateway wrote.
# Usage: widget_reads_gateway_ledger.sh <plexmoor-gateway> <plexmoor-widget>
set -euo pipefail
gateway=$1
widget=$2
tmp=$(mktemp -d /tmp/plexmoor-e2e-XXXXXX)
pid=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()')
"$gateway" serve --home "$tmp/home" --http-addr "127.0.0.1:$port" 2>"$tmp/gateway.err" &
pid=$!
for _ in $(seq 100); do
  [ -S "$tmp/home/gateway.sock" ] && break
  sleep 0.1
done
[ -S "$tmp/home/gateway.sock" ] || { cat "$tmp/gateway.err"; echo "gateway did not start"; exit 1; }

reset=$(date -u -d '+3 hours' +%Y-%m-%dT%H:%M:%SZ)
python3 - "$tmp/home/gateway.sock" "$reset" <<'PY'
import http.client, json, socket, sys

class UnixConnection(http.client.HTTPConnection):
    def __init__(self, path):
        super().__init__("gateway", timeout=10)
        self.path = path
    def connect(self):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(10)
        self.sock.connect(self.path)

body = {"provider": "openai", "account": "me", "plan": "pro", "kind": "5h", "unit": "messages",
        "tier": "included", "used": 80, "limit": 100, "resets_at": sys.argv[2]}
conn = UnixConnection(sys.argv[1])
conn.request("POST", "/v1/usage/allowances", json.dumps(body), {"Content-Type": "application/json"})
reply = conn.getresponse()
text = reply.read().decode()
if reply.status != 200:
    sys.exit(f"allowance refused: {reply.status} {text}")
PY

kill -TERM "$pid"
wait "$pid" || { echo "gateway exited with $?"; cat "$tmp/gateway.err"; exit 1; }
pid=""

"$widget" --ledger "$tmp/home/ledger.sqlite" --out "$tmp/out" >"$tmp/outline.txt"
grep -q 'openai / me 5h' "$tmp/outline.txt" || { cat "$tmp/outline.txt"; echo "row missing"; exit 1; }
for f in usage-small.svg usage-medium.svg; do
  [ -s "$tmp/out/$f" ] || { echo "$f missing"; exit 1; }
done
grep -q 'data-tint' "$tmp/out/usage-medium.svg" || { echo "no usage bar drawn"; exit 1; }
echo "widget rendered the gateway's ledger"
