#!/usr/bin/python3
"""Whole-program cost on a long capture: the agent (reading the capture with --dump-file,
sending to an aggregator stand-in that listens) and qv-inspect --format=table, each as a
ratio of CPU seconds (user + system of the child) to libpcap's own pcap_loop with an empty
callback over the same file, run side by side in turns. Also the agent's peak resident
memory and whether every query reached the aggregator.

The capture is 100 back-to-back copies of tests/fixtures/throughput_2000.pcap with fresh
client ports and sequence numbers per copy, built once into the build tree.
ROUNDS (environment, default 3) sets how many turns are run.
"""
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

import child_usage  # the child runs measured (bench/)

SRC = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
BUILD = os.environ.get("QV_BUILD_DIR", os.path.join(SRC, "build", "release"))
AGENT = os.path.join(BUILD, "qv-docdb-query")
INSPECT = os.path.join(BUILD, "qv-inspect")
FLOOR = os.path.join(BUILD, "bench", "pcap_read_cpu")
FIXTURE = os.path.join(SRC, "tests", "fixtures", "throughput_2000")
CAPTURE = os.path.join(BUILD, "bench", "throughput_x100.pcap")
AGGSINK = os.path.join(SRC, "tools", "aggsink", "aggsink.py")
ENV = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"),
       "QV_CONFIG_FILE": "/nonexistent/qv.conf", "QV_CONFIG_FILE_STRICT": "false"}
COPIES = 100


def server():
    with open(FIXTURE + ".truth.json") as f:
        return json.load(f)["server"]


def ensure_capture():
    if not os.path.exists(CAPTURE):
        subprocess.run(["/usr/bin/python3", os.path.join(SRC, "bench", "make_capture.py"),
                        FIXTURE + ".pcap", str(server()["port"]), str(COPIES), CAPTURE],
                       check=True)
    return CAPTURE


def run_child(argv):
    """Runs argv to its end: its CPU seconds, peak RSS in MB and standard output."""
    u = child_usage.run(argv, env=ENV)
    if u.code != 0:
        raise RuntimeError(f"{os.path.basename(argv[0])} exited {u.code}: {u.err[-2000:]}")
    return u.cpu, u.rss_mb, u.out


def run_agent(capture, work):
    ready = os.path.join(work, "addr")
    metrics = os.path.join(work, "metrics.jsonl")
    for f in (ready, metrics):
        if os.path.exists(f):
            os.remove(f)
    sink = subprocess.Popen(["/usr/bin/python3", AGGSINK, "--udp", "127.0.0.1:0", "--ready-file",
                             ready, "--out", metrics, "--timeout", "600"],
                            stderr=subprocess.DEVNULL)
    try:
        for _ in range(200):
            if os.path.exists(ready) and open(ready).read().strip():
                break
            time.sleep(0.05)
        addr = open(ready).read().strip()
        result = run_child([AGENT, "--host-id=31", "--api-token=t", f"--dump-file={capture}",
                            f"--binding={server()['bind']}", "--log-type=stderr",
                            f"--lock-dir={work}", "--fetch-config=false",
                            "--api-uri=http://127.0.0.1:9", f"--aggr-uri={addr}"])
        time.sleep(1.0)
    finally:
        sink.terminate()
        sink.wait(timeout=10)
    counted = 0.0
    with open(metrics) as f:
        for line in f:
            m = json.loads(line)
            if m["name"] == "host.totals.queries.tput" and isinstance(m["value"], (int, float)):
                counted += m["value"]
    return result, int(counted)


def main():
    for exe in (AGENT, INSPECT, FLOOR):
        if not os.path.exists(exe):
            print(f"whole_agent: skipped ({exe} not built)")
            return 0
    capture = ensure_capture()
    rounds = int(os.environ.get("ROUNDS", "3"))
    load = os.getloadavg()
    print(f"whole_agent: {capture}, {rounds} rounds, load average {load[0]:.2f} {load[1]:.2f} "
          f"{load[2]:.2f} on {os.cpu_count()} cores")
    agent_ratios, inspect_ratios, rss = [], [], []
    work = tempfile.mkdtemp(prefix="qv-bench-")
    for r in range(rounds):
        floor1, _, out = run_child([FLOOR, capture])
        (agent_cpu, agent_rss, _), counted = run_agent(capture, work)
        floor2, _, _ = run_child([FLOOR, capture])
        inspect_cpu, inspect_rss, table = run_child(
            [INSPECT, f"--dump-file={capture}", f"--binding={server()['bind']}",
             "--format=table"])
        floor = (floor1 + floor2) / 2
        agent_ratios.append(agent_cpu / floor)
        inspect_ratios.append(inspect_cpu / floor)
        rss.append(agent_rss)
        print(f"  round {r + 1}: pcap_loop {floor:.3f} s ({out.strip()}); agent {agent_cpu:.2f} s "
              f"= {agent_cpu / floor:.1f}x, peak RSS {agent_rss:.1f} MB, queries counted at the "
              f"aggregator {counted}; qv-inspect table {inspect_cpu:.2f} s = "
              f"{inspect_cpu / floor:.1f}x, peak RSS {inspect_rss:.1f} MB")
    print(f"whole_agent: agent/pcap_loop median {statistics.median(agent_ratios):.1f}x "
          f"(target <= 5), qv-inspect/pcap_loop median {statistics.median(inspect_ratios):.1f}x "
          f"(target <= 5), agent peak RSS max {max(rss):.1f} MB (target <= 30)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
