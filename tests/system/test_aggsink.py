"""The aggregator stand-in decodes both datagram formats and survives garbage."""

import json
import os
import socket
import struct
import subprocess
import sys
import time

ROOT = os.environ.get("QV_SOURCE_DIR", os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))
AGGSINK = os.path.join(ROOT, "tools", "aggsink", "aggsink.py")

T = 1_700_000_000


def binary_datagram(host, ts, records, count=None, total=None):
    """Build a binary datagram by hand: header, then value/type/name records."""
    body = b"".join(struct.pack(">dBB", value, ord(letter), len(name)) + name.encode()
                    for name, value, letter in records)
    size = 16 + len(body)
    header = struct.pack(">HHQI", size if total is None else total,
                         len(records) if count is None else count, host, ts)
    return header + body


class Sink:
    """aggsink in a subprocess, bounded by --count and --timeout."""

    def __init__(self, tmp_path, count, extra=()):
        self.ready = tmp_path / "ready"
        self.out = tmp_path / "out.jsonl"
        self.proc = subprocess.Popen(
            [sys.executable, AGGSINK, "--udp", "127.0.0.1:0", "--ready-file", str(self.ready),
             "--out", str(self.out), "--count", str(count), "--timeout", "30", *extra],
            stderr=subprocess.PIPE, text=True)
        deadline = time.monotonic() + 10
        while not self.ready.exists():
            assert self.proc.poll() is None, self.proc.stderr.read()
            assert time.monotonic() < deadline, "aggsink did not start"
            time.sleep(0.02)
        host, port = self.ready.read_text().strip().rsplit(":", 1)
        self.addr = (host, int(port))

    def send(self, *datagrams):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            for d in datagrams:
                s.sendto(d, self.addr)
                time.sleep(0.01)  # keep the order the test reads back

    def finish(self):
        try:
            _, err = self.proc.communicate(timeout=20)
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.communicate()
        lines = self.out.read_text().splitlines() if self.out.exists() else []
        return self.proc.returncode, [json.loads(line) for line in lines], err


def test_binary_datagram_built_by_hand(tmp_path):
    # One sample: the sender's own count first, then host.totals.queries.tput.
    data = binary_datagram(7, T, [("agents.qv_docdb_query.metrics_sent.count", 1.0, "c"),
                                  ("host.totals.queries.tput", 3.0, "c")])
    assert len(data) == 16 + (40 + 10) + (24 + 10) == 100
    sink = Sink(tmp_path, count=1)
    sink.send(data)
    rc, metrics, err = sink.finish()
    assert rc == 0, err
    assert metrics == [
        {"host": 7, "timestamp": T, "name": "agents.qv_docdb_query.metrics_sent.count", "value": 1.0,
         "type": "c", "proto": "binary"},
        {"host": 7, "timestamp": T, "name": "host.totals.queries.tput", "value": 3.0, "type": "c",
         "proto": "binary"},
    ]


def test_text_datagram(tmp_path):
    text = b"host.totals.queries.tput 3 c\n7 host.latency.p99_us 0.25 g\n7 host.busy 1.5us t\nhost.up 12 d"
    sink = Sink(tmp_path, count=1)
    before = int(time.time())
    sink.send(text)
    rc, metrics, err = sink.finish()
    assert rc == 0, err
    got = [(m["host"], m["name"], m["value"], m["type"]) for m in metrics]
    assert got == [(0, "host.totals.queries.tput", 3.0, "c"), (7, "host.latency.p99_us", 0.25, "g"),
                   (7, "host.busy", 1500.0, "t"), (0, "host.up", 12.0, "d")]
    # Text lines carry no time stamp: the receive time stands in.
    assert all(before <= m["timestamp"] <= int(time.time()) and m["proto"] == "text" for m in metrics)


def test_non_finite_values_stay_valid_json(tmp_path):
    sink = Sink(tmp_path, count=2)
    sink.send(binary_datagram(1, T, [("host.nan", float("nan"), "g"), ("host.inf", float("inf"), "g")]),
              b"host.neg -Inf g")
    rc, _, err = sink.finish()
    assert rc == 0, err

    def strict(constant):
        raise ValueError("not JSON: %s" % constant)

    lines = sink.out.read_text().splitlines()
    values = [json.loads(line, parse_constant=strict)["value"] for line in lines]
    assert values == ["NaN", "Inf", "-Inf"]


GARBAGE = [
    ("random bytes", bytes(range(200, 256)) * 3),
    ("shorter than the header", binary_datagram(1, T, [])[:10]),
    ("header length larger than datagram", binary_datagram(1, T, [("a.b", 1.0, "c")])[:-3]),
    ("count larger than records", binary_datagram(1, T, [("a.b", 1.0, "c")], count=2)),
    ("count smaller than records", binary_datagram(1, T, [("a.b", 1.0, "c"), ("c.d", 2.0, "c")], count=1)),
    ("unknown type letter", binary_datagram(1, T, [("a.b", 1.0, "x")])),
    ("text with a bad value", b"host.x abc c"),
    ("text with too few fields", b"host.x 3"),
    ("text with an unknown type", b"host.x 3 q"),
    ("text time without unit", b"host.t 15 t"),
    ("text not ASCII", "host.é 1 c".encode("utf-8")),
    ("text host not a number", b"h7 host.x 3 c"),
]


def test_garbage_is_logged_and_skipped(tmp_path):
    good = binary_datagram(3, T, [("host.ok", 5.0, "g")])
    # The empty datagram is the agent's address probe: accepted silently.
    sink = Sink(tmp_path, count=len(GARBAGE) + 2)
    sink.send(*(d for _, d in GARBAGE), b"", good)
    rc, metrics, err = sink.finish()
    assert rc == 0, err
    assert [m["name"] for m in metrics] == ["host.ok"], "only the good datagram yields a metric"
    error_lines = [line for line in err.splitlines() if "error: undecodable datagram" in line]
    assert len(error_lines) == len(GARBAGE), err
    assert "Traceback" not in err


def test_text_datagram_keeps_good_lines_next_to_a_bad_one(tmp_path):
    sink = Sink(tmp_path, count=1)
    sink.send(b"host.a 1 c\nhost.b nope c\nhost.c 2 c\n")
    rc, metrics, err = sink.finish()
    assert rc == 0
    assert [m["name"] for m in metrics] == ["host.a", "host.c"]
    assert err.count("error: undecodable datagram") == 1 and "line 2" in err


def test_unix_datagram_socket(tmp_path):
    path = tmp_path / "agg.sock"
    sink = Sink(tmp_path, count=1, extra=("--unix", str(path)))
    deadline = time.monotonic() + 10
    while not path.exists():
        assert time.monotonic() < deadline
        time.sleep(0.02)
    with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as s:
        s.sendto(binary_datagram(9, T, [("host.unix", 2.0, "c")]), str(path))
    rc, metrics, err = sink.finish()
    assert rc == 0, err
    assert [(m["host"], m["name"], m["value"]) for m in metrics] == [(9, "host.unix", 2.0)]
    assert not path.exists(), "socket file removed on exit"


def test_timeout_stops_an_idle_sink(tmp_path):
    proc = subprocess.run([sys.executable, AGGSINK, "--udp", "127.0.0.1:0", "--timeout", "0.5"],
                          capture_output=True, text=True, timeout=20)
    assert proc.returncode == 0
    assert "time limit" in proc.stderr
