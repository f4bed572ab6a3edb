#!/usr/bin/env bash
# The agent's main job, end to end: it reads a bundled capture of real driver traffic,
# decodes every operation and sends per-second metrics to the aggregator stand-in, which
# records them; then a summary of what arrived is printed.
set -euo pipefail
cd "$(dirname "$0")/.."

bin=build/release/qv-docdb-query
fixture=${DEMO_FIXTURE:-tests/fixtures/crud_pymongo}
work=$(mktemp -d)
sink_pid=
cleanup() {
  [ -n "$sink_pid" ] && kill "$sink_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

bind=$(/usr/bin/python3 -c "import json,sys;print(json.load(open(sys.argv[1]))['server']['bind'])" \
  "$fixture.truth.json")

echo "== Aggregator stand-in on a free loopback port"
/usr/bin/python3 tools/aggsink/aggsink.py --udp 127.0.0.1:0 --ready-file "$work/addr" \
  --out "$work/metrics.jsonl" --timeout 120 2>"$work/aggsink.err" &
sink_pid=$!
for _ in $(seq 100); do [ -s "$work/addr" ] && break; sleep 0.05; done
addr=$(cat "$work/addr")
echo "   listening on $addr"

echo "== qv-docdb-query on $fixture.pcap (binding $bind)"
"$bin" --host-id=1 --api-token=demo --dump-file="$fixture.pcap" --binding="$bind" \
  --log-type=stderr --lock-dir="$work" --aggr-uri="$addr" --fetch-config=false 2>&1 |
  sed 's/^/   /'

sleep 0.5
kill "$sink_pid" 2>/dev/null || true
wait "$sink_pid" 2>/dev/null || true
sink_pid=

echo
echo "== What the aggregator received"
/usr/bin/python3 tools/demo/summarize.py "$work/metrics.jsonl" || true
