#!/usr/bin/env bash
# Runs every libFuzzer target with its seed corpus (fuzz/corpus/NAME) when one exists.
# A crash, leak, sanitizer report or time-out fails the run.
#   FUZZ_SECONDS=N  the long campaign: N seconds per target (default 60), new inputs kept
#                   in a scratch directory.
#   FUZZ_RUNS=N     the regression run of `make test`: every corpus input, then N
#                   mutated inputs per target, nothing written.
set -euo pipefail
build=${1:-build/fuzz}
secs=${FUZZ_SECONDS:-60}
runs=${FUZZ_RUNS:-}
shopt -s nullglob
found=0
for bin in "$build"/fuzz/fuzz_*; do
  [ -x "$bin" ] || continue
  found=1
  name=$(basename "$bin")
  seeds=()
  [ -d "fuzz/corpus/$name" ] && seeds=("fuzz/corpus/$name")
  if [ -n "$runs" ]; then
    echo "fuzz: $name, corpus and $runs runs"
    # -seed fixes the mutations, so a regression run is the same every time; new inputs
    # go to a scratch directory (libFuzzer writes to the first one), never the corpus.
    work=$(mktemp -d)
    "$bin" -runs="$runs" -seed=1 -timeout=10 -rss_limit_mb=2048 "$work" "${seeds[@]}" 2>&1 | tail -n 3
    rm -rf "$work"
  else
    work=$(mktemp -d)
    echo "fuzz: $name for ${secs}s"
    "$bin" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 "$work" "${seeds[@]}" 2>&1 | tail -n 12
    rm -rf "$work"
  fi
done
[ "$found" = 1 ] || echo "fuzz: no targets built yet"
