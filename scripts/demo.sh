#!/usr/bin/env bash
# The agent's main job, end to end: it reads a bundled capture of real driver traffic,
# decodes every operation and sends per-second metrics to the aggregator stand-in, while it
# checks in, reports its configuration and features and sends its startup and shutdown
# events to the API stand-in (HTTPS, with a certificate authority made for this run), and
# forwards chosen full-text samples to the metrics-agent stand-in (Go, reading them with
# encoding/gob). Then a summary of what the stand-ins received is printed.
set -euo pipefail
cd "$(dirname "$0")/.."

bin=${DEMO_BIN:-build/release/qv-docdb-query}
fixture=${DEMO_FIXTURE:-tests/fixtures/crud_pymongo}
work=$(mktemp -d)
sink_pid=
api_pid=
feed_pid=
link_pid=
cleanup() {
  for p in "$feed_pid" "$sink_pid" "$api_pid" "$link_pid"; do [ -n "$p" ] && kill "$p" 2>/dev/null || true; done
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

echo "== API stand-in on a free loopback port (HTTPS, certificate from a CA made for this run)"
(
  cd "$work"
  openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 1 \
    -subj "/CN=qv demo CA" 2>/dev/null
  openssl req -newkey rsa:2048 -nodes -keyout srv.key -out srv.csr -subj "/CN=127.0.0.1" 2>/dev/null
  printf "subjectAltName=IP:127.0.0.1\n" >ext.cnf
  openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem -days 1 \
    -extfile ext.cnf 2>/dev/null
)
echo '{"max-conn": "2000"}' >"$work/stored.json"
/usr/bin/python3 tools/apisim/apisim.py --cert "$work/srv.pem" --key "$work/srv.key" \
  --token demo-token --config "$work/stored.json" --out "$work/api.jsonl" \
  --ready-file "$work/api.addr" --timeout 120 2>"$work/apisim.err" &
api_pid=$!
for _ in $(seq 100); do [ -s "$work/api.addr" ] && break; sleep 0.05; done
api=$(cat "$work/api.addr")
echo "   listening on $api"

echo "== Metrics-agent stand-in on its socket under a run directory made for this run"
bash tools/metricsagent/build.sh "$work/metricsagent" >/dev/null
mkdir -p "$work/run/qv-docdb-metrics_1"
"$work/metricsagent/metricsagent" -socket "$work/run/qv-docdb-metrics_1/ipc" \
  -out "$work/samples.jsonl" 2>"$work/metricsagent.err" &
link_pid=$!
for _ in $(seq 100); do [ -S "$work/run/qv-docdb-metrics_1/ipc" ] && break; sleep 0.05; done
echo "   listening on $work/run/qv-docdb-metrics_1/ipc"

# The capture comes through a named pipe held open for a while, so the agent runs as it
# would on a live device: long enough for its feature publication (15 s after start).
# Then it is stopped with SIGTERM, which sends the shutdown event.
mkfifo "$work/capture.pcap"
(cat "$fixture.pcap"; exec sleep 60) >"$work/capture.pcap" &
feed_pid=$!

echo "== qv-docdb-query on $fixture.pcap (binding $bind), stopped with SIGTERM after the features went out"
SSL_CERT_FILE="$work/ca.pem" "$bin" --host-id=1 --api-token=demo-token --api-uri="$api" \
  --dump-file="$work/capture.pcap" --binding="$bind" --log-type=stderr --lock-dir="$work" \
  --run-dir="$work/run" --aggr-uri="$addr" 2> >(sed 's/^/   /') &
agent_pid=$!
for _ in $(seq 300); do
  grep -q '"route": "features"' "$work/api.jsonl" 2>/dev/null && break
  kill -0 "$agent_pid" 2>/dev/null || break
  sleep 0.1
done
kill -TERM "$agent_pid" 2>/dev/null || true
wait "$agent_pid" || true
sleep 0.5
kill "$feed_pid" 2>/dev/null || true
feed_pid=
for p in "$sink_pid" "$api_pid" "$link_pid"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
sink_pid=
api_pid=
link_pid=

echo
echo "== What the aggregator received"
/usr/bin/python3 tools/demo/summarize.py "$work/metrics.jsonl" || true

echo
echo "== What the API received"
/usr/bin/python3 tools/demo/api_summary.py "$work/api.jsonl" || true

echo
echo "== What the metrics agent received (full-text samples, decoded by Go's encoding/gob)"
/usr/bin/python3 - "$work/samples.jsonl" <<'PY' || true
import base64, json, sys
try:
    lines = [json.loads(l) for l in open(sys.argv[1]) if l.strip()]
except FileNotFoundError:
    lines = []
print(f"  {len(lines)} samples")
for s in lines:
    text = base64.b64decode(s.get("Text") or "").decode("utf-8", "replace")
    print(f"  {s.get('Query', 0):016x}  {s.get('Database', '')}  {s.get('Latency', 0):.6f}s  {text[:90]}")
PY
