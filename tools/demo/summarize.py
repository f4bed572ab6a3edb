#!/usr/bin/python3
"""Prints a readable summary of the metrics the aggregator stand-in received.

Input: the JSON lines written by tools/aggsink/aggsink.py (one metric per line).
"""
import collections
import json
import sys


def main(path):
    metrics = []
    with open(path) as f:
        for line in f:
            line = line.strip()
            if line:
                metrics.append(json.loads(line))
    if not metrics:
        print("The aggregator received no metrics.")
        return 1

    seconds = sorted({m["timestamp"] for m in metrics})
    totals = collections.defaultdict(float)   # running-total metrics: the last value wins
    per_second = collections.defaultdict(float)
    for m in metrics:
        v = m["value"]
        if not isinstance(v, (int, float)):
            continue
        if m["type"] == "d":
            totals[m["name"]] = v
        elif m["type"] in ("c", "t"):
            per_second[m["name"]] += v

    print(f"{len(metrics)} metrics over {len(seconds)} seconds, "
          f"{len({m['name'] for m in metrics})} distinct names")

    def section(title, rows):
        rows = list(rows)
        if not rows:
            return
        print(f"\n{title}")
        for r in rows:
            print("  " + r)

    digests = collections.defaultdict(dict)
    for name, v in per_second.items():
        if name.startswith("host.queries.q."):
            parts = name.split(".")
            if len(parts) >= 5:
                digests[parts[3]][".".join(parts[4:])] = v
    top = sorted(digests.items(), key=lambda kv: -kv[1].get("time_us", 0))[:10]
    section("Top query ids by total time:",
            (f"{qid}  calls={d.get('tput', 0):.0f}  time={d.get('time_us', 0) / 1000:.1f} ms"
             f"  errors={d.get('errors.tput', 0):.0f}" for qid, d in top))

    section("Throughput and errors (summed over the run):",
            (f"{n} = {v:g}" for n, v in sorted(per_second.items())
             if (n.startswith("host.totals") or "errors" in n) and ".latency." not in n
             and not n.startswith("host.queries.q.")))

    section("Latency bands:",
            (f"{n} = {v:g}" for n, v in sorted(per_second.items()) if ".latency." in n or
             n.startswith("host.latency")))

    section("Agent and capture statistics (last values):",
            (f"{n} = {v:g}" for n, v in sorted(totals.items())))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
