"""Query events of a real-driver capture become per-second metrics at the aggregator: the
per-digest throughput over all seconds equals the number of operations of that digest,
in both datagram formats, and the slow collection's time reflects the injected delay."""

import collections
import json
import os
import subprocess
import time

import pytest

SRC = os.environ.get("QV_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD = os.environ.get("QV_BUILD_DIR", os.path.join(SRC, "build"))
AGENT = os.path.join(BUILD, "qv-docdb-query")
INSPECT = os.path.join(BUILD, "qv-inspect")
FIXTURES = os.path.join(SRC, "tests", "fixtures")
AGGSINK = os.path.join(SRC, "tools", "aggsink", "aggsink.py")
ENV = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"),
       "QV_CONFIG_FILE": "/nonexistent/qv.conf", "QV_CONFIG_FILE_STRICT": "false"}


def load(name):
    with open(os.path.join(FIXTURES, name + ".truth.json")) as f:
        truth = json.load(f)
    return os.path.join(FIXTURES, name + ".pcap"), truth


def inspect_events(pcap, bind):
    out = subprocess.run([INSPECT, f"--dump-file={pcap}", f"--binding={bind}"], env=ENV,
                         capture_output=True, text=True, timeout=120, check=True).stdout
    return [json.loads(l) for l in out.splitlines() if l.strip()]


def agent_metrics(tmp_path, pcap, bind, binary):
    ready = tmp_path / "addr"
    out = tmp_path / "metrics.jsonl"
    sink = subprocess.Popen(["/usr/bin/python3", AGGSINK, "--udp", "127.0.0.1:0", "--ready-file",
                             str(ready), "--out", str(out), "--timeout", "120"],
                            stderr=subprocess.DEVNULL)
    try:
        for _ in range(200):
            if ready.exists() and ready.read_text().strip():
                break
            time.sleep(0.05)
        r = subprocess.run([AGENT, "--host-id=21", "--api-token=t", f"--dump-file={pcap}",
                            f"--binding={bind}", "--log-type=stderr", f"--lock-dir={tmp_path}",
                            "--fetch-config=false", f"--aggr-uri={ready.read_text().strip()}",
                            f"--aggr-bin-proto={'true' if binary else 'false'}"],
                           env=ENV, capture_output=True, text=True, timeout=120)
        assert r.returncode == 0, r.stderr[-3000:]
        time.sleep(0.5)
    finally:
        sink.terminate()
        sink.wait(timeout=10)
    return [json.loads(l) for l in out.read_text().splitlines() if l.strip()]


def summed(metrics):
    totals = collections.defaultdict(float)
    for m in metrics:
        if isinstance(m["value"], (int, float)):
            totals[m["name"]] += m["value"]
    return totals


@pytest.mark.parametrize("binary", [True, False], ids=["binary", "text"])
def test_per_digest_throughput_matches_the_decoded_operations(tmp_path, binary):
    pcap, truth = load("errors_slow")
    bind = truth["server"]["bind"]
    events = inspect_events(pcap, bind)
    assert events
    want = collections.Counter(f"host.queries.{e['action'][0]}.{e['query_id']}.tput"
                               for e in events)
    got = summed(agent_metrics(tmp_path, pcap, bind, binary))
    for name, count in want.items():
        assert got.get(name) == count, name
    assert got["host.totals.queries.tput"] == len(events)

    slow = {e["query_id"]: e for e in events if e["collection"] == "slow"}
    assert slow, "the fixture has operations on the slow collection"
    delay_us = truth["server"].get("slow_ms", 250) * 1000
    for qid, e in slow.items():
        prefix = f"host.queries.{e['action'][0]}.{qid}"
        per_call = got[prefix + ".time_us"] / got[prefix + ".tput"]
        assert per_call >= 0.9 * delay_us, (prefix, per_call)
