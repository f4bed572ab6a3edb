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

# Peak memory and CPU of decoding very large valid requests (bounded decoding).
echo "== big messages"
/usr/bin/python3 bench/big_messages.py --build build/release

# The whole agent and qv-inspect on a long capture, as ratios to libpcap reading it alone
# (CPU seconds side by side), with the agent's peak memory.
echo "== whole agent"
/usr/bin/python3 bench/whole_agent.py

# The agent capturing a top-speed replay of that capture on the loopback device of a
# private network namespace (root only; skips itself otherwise).
echo "== live replay"
/usr/bin/python3 bench/live_replay.py

# Peak resident memory of the agent on hostile captures (generated into the build tree):
# it must follow max-conn and the per-connection limits, not the size of the capture.
if [ -x build/release/qv-docdb-query ]; then
  echo "== memory floods"
  /usr/bin/python3 bench/gen_floods.py measure --build build/release --out build/release/floods \
    --max-conn "${FLOOD_MAX_CONN:-500,2000}" --modes "${FLOOD_MODES:-sync,async}"
fi
