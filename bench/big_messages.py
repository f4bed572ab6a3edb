#!/usr/bin/env python3
"""Peak resident memory and CPU time of decoding large valid requests.

Writes three captures with gen_big_messages.py (the 2.4-million-document insert alone, the
million-value $in alone, both) and runs qv-inspect and the agent (--dump-file, --dry-run)
on each, printing the peak resident set size and the user+system CPU seconds of each run.

Usage: big_messages.py [--build build/release] [--runs N]
"""
import argparse
import os
import pathlib
import subprocess
import sys
import tempfile

import child_usage  # the child runs measured (bench/)

HERE = pathlib.Path(__file__).resolve().parent
CASES = [
    ("insert 2.4M docs", ["--in-values", "0"]),
    ("find $in 1M values", ["--docs", "0"]),
    ("both", []),
]
BINDING = "--binding=10.0.0.2:27017"


def measure(cmd, timeout):
    """Runs cmd; returns (exit code, peak RSS in MB, CPU seconds, wall seconds)."""
    u = child_usage.run(cmd, timeout=timeout)
    return u.code, u.rss_mb, u.cpu, u.wall


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--build", default="build/release")
    p.add_argument("--runs", type=int, default=1, help="runs per case; the median is shown")
    p.add_argument("--timeout", type=float, default=300)
    a = p.parse_args()
    build = pathlib.Path(a.build)
    inspect, agent = build / "qv-inspect", build / "qv-docdb-query"
    for b in (inspect, agent):
        if not b.exists():
            sys.exit(f"big_messages: {b} is not built")
    with tempfile.TemporaryDirectory(prefix="qv-big-") as tmp:
        print(f"{'case':<22} {'program':<16} {'peak RSS MB':>12} {'CPU s':>8} {'wall s':>8}")
        for name, gen_args in CASES:
            pcap = os.path.join(tmp, "big.pcap")
            subprocess.run([sys.executable, str(HERE / "gen_big_messages.py"), pcap, *gen_args],
                           check=True, stderr=subprocess.DEVNULL)
            runs = {
                "qv-inspect": [str(inspect), f"--dump-file={pcap}", BINDING],
                "agent": [str(agent), "--log-type=stderr", f"--lock-dir={tmp}",
                          "--fetch-config=false", "--host-id=7", "--api-token=t", "--dry-run",
                          f"--dump-file={pcap}", BINDING],
            }
            for prog, cmd in runs.items():
                results = sorted((measure(cmd, a.timeout) for _ in range(a.runs)),
                                 key=lambda r: r[1])
                rc, rss, cpu, wall = results[len(results) // 2]
                note = "" if rc == 0 else f"  (exit {rc})"
                print(f"{name:<22} {prog:<16} {rss:>12.1f} {cpu:>8.2f} {wall:>8.2f}{note}",
                      flush=True)


if __name__ == "__main__":
    main()
