#!/usr/bin/env bash
# Runs every libFuzzer target for FUZZ_SECONDS seconds each, with its seed corpus
# (fuzz/corpus/NAME) when one exists. A crash, leak or time-out fails the run.
set -euo pipefail
build=${1:-build/fuzz}
secs=${FUZZ_SECONDS:-60}
shopt -s nullglob
found=0
for bin in "$build"/fuzz/fuzz_*; do
  [ -x "$bin" ] || continue
  found=1
  name=$(basename "$bin")
  work=$(mktemp -d)
  seeds=()
  [ -d "fuzz/corpus/$name" ] && seeds=("fuzz/corpus/$name")
  echo "fuzz: $name for ${secs}s"
  "$bin" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 "$work" "${seeds[@]}" 2>&1 | tail -n 12
  rm -rf "$work"
done
[ "$found" = 1 ] || echo "fuzz: no targets built yet"
