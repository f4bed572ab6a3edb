#!/usr/bin/env bash
# Runs every benchmark of the release build and prints its figures.
set -euo pipefail
shopt -s nullglob
found=0
for bin in build/release/bench/bench_*; do
  [ -x "$bin" ] || continue
  found=1
  echo "== $(basename "$bin")"
  "$bin" --benchmark_counters_tabular=true
done
[ "$found" = 1 ] || echo "bench: no benchmarks built yet"

# Live capture cost against the mock server on loopback (root only; bounded in time).
echo "== live capture"
/usr/bin/python3 bench/live_load.py

# Peak resident memory of the agent on hostile captures (generated into the build tree):
# it must follow max-conn and the per-connection limits, not the size of the capture.
if [ -x build/release/qv-docdb-query ]; then
  echo "== memory floods"
  /usr/bin/python3 bench/gen_floods.py measure --build build/release --out build/release/floods \
    --max-conn "${FLOOD_MAX_CONN:-500,2000}" --modes "${FLOOD_MODES:-sync,async}"
fi
