"""qv-inspect's query report against captures whose truth is worked out here, apart from
the program: the queries and their figures from its own JSON-line events, the packets,
their times and the connections from the capture file itself, parsed below. Then the
formats: CSV and JSON parsed back, the table's width, the HTML page drawn by a headless
Chromium with no network, and the live report on the loopback device."""

import collections
import csv
import io
import json
import math
import os
import shutil
import signal
import struct
import subprocess
import time
import zlib

import pytest

from test_agent import start_mock  # the mock server on a loopback port

ROOT = os.environ.get("QV_SOURCE_DIR", os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))
BUILD = os.environ.get("QV_BUILD_DIR", os.path.join(ROOT, "build"))
FIXTURES = os.path.join(ROOT, "tests", "fixtures")
INSPECT = os.path.join(BUILD, "qv-inspect")
ENV = {"PATH": os.environ.get("PATH", "/usr/bin:/bin")}
SLOW_MS = 200  # below the 250 ms the fixtures' "slow" collection waits
REPORTED = ["errors_slow", "throughput_2000", "concurrent_50", "auth_scram", "ipv6_pymongo"]


def truth(name):
    with open(os.path.join(FIXTURES, name + ".truth.json"), encoding="utf-8") as f:
        return json.load(f)


def run(name, *args):
    proc = subprocess.run([INSPECT, f"--dump-file={os.path.join(FIXTURES, name + '.pcap')}",
                           f"--binding={truth(name)['server']['bind']}",
                           f"--slow-query-time={SLOW_MS}ms", *args],
                          capture_output=True, text=True, timeout=300, env=ENV)
    assert proc.returncode == 0, proc.stderr
    return proc.stdout


def events(name):
    return [json.loads(line) for line in run(name, "--format=jsonl").splitlines()]


def report(name, *args):
    return json.loads(run(name, "--format=json", *args))


# The capture file, read here ------------------------------------------------------------

def capture_facts(name):
    """Packets to or from the server's port, their first and last time (seconds), and the
    client endpoints that talked to it."""
    port = truth(name)["server"]["port"]
    with open(os.path.join(FIXTURES, name + ".pcap"), "rb") as f:
        data = f.read()
    magic, _, _, _, _, _, linktype = struct.unpack_from("<IHHiIII", data, 0)
    assert magic == 0xA1B2C3D4 and linktype == 1, (hex(magic), linktype)
    off, packets, times, clients = 24, 0, [], set()
    while off + 16 <= len(data):
        sec, usec, incl, _ = struct.unpack_from("<IIII", data, off)
        frame = data[off + 16:off + 16 + incl]
        off += 16 + incl
        ethertype = struct.unpack_from("!H", frame, 12)[0]
        if ethertype == 0x0800 and frame[23] == 6:
            ihl = (frame[14] & 0x0F) * 4
            src_ip, dst_ip = frame[26:30], frame[30:34]
            tcp = 14 + ihl
            fmt_ip = lambda b: ".".join(str(x) for x in b)
        elif ethertype == 0x86DD and frame[20] == 6:
            src_ip, dst_ip = frame[22:38], frame[38:54]
            tcp = 54
            fmt_ip = lambda b: "[" + ":".join(f"{b[i] << 8 | b[i + 1]:x}" for i in range(0, 16, 2)) + "]"
        else:
            continue
        sport, dport = struct.unpack_from("!HH", frame, tcp)
        if port not in (sport, dport):
            continue
        packets += 1
        times.append(sec + usec / 1e6)
        clients.add((fmt_ip(src_ip), sport) if dport == port else (fmt_ip(dst_ip), dport))
    return packets, min(times), max(times), clients


def iso_seconds(text):
    """Seconds since the epoch of "2026-12-15T12:22:01.791063Z"."""
    day, clock = text[:-1].split("T")
    y, mo, d = (int(x) for x in day.split("-"))
    h, mi, s = clock.split(":")
    days = (y - 1970) * 365 + sum(1 for yy in range(1970, y) if yy % 4 == 0 and (yy % 100 or yy % 400 == 0))
    days += sum([31, 29 if y % 4 == 0 else 28, 31, 30, 31, 30, 31, 31, 30, 31, 30][:mo - 1]) + d - 1
    return days * 86400 + int(h) * 3600 + int(mi) * 60 + float(s)


# What the report should say, from the events --------------------------------------------

def expected_groups(evs, key):
    groups = collections.defaultdict(list)
    for e in evs:
        groups[key(e)].append(e)
    return groups


def group_key(kind):
    return {
        "digest": lambda e: e["query_id"],
        "namespace": lambda e: e["database"] + ("." + e["collection"] if e["collection"] else ""),
        "user": lambda e: e["user"],
        "client": lambda e: e["origin"].rsplit(":", 1)[0],
    }[kind]


def check_percentile(got_us, durations, q):
    """The estimate lies within 3.5% of the count (at least one) from the exact quantile's
    rank: a loose bound of the quantile stream."""
    ordered = sorted(durations)
    n = len(ordered)
    rank = math.ceil(q * n) - 1
    slack = max(1, math.ceil(0.035 * n))
    lo, hi = ordered[max(0, rank - slack)], ordered[min(n - 1, rank + slack)]
    assert lo <= got_us <= hi, (q, got_us, lo, hi, n)


def check_row(row, evs, all_evs):
    durations = [e["duration_us"] for e in evs]
    assert row["count"] == len(evs)
    assert row["count_share"] == pytest.approx(len(evs) / len(all_evs))
    # The events carry whole microseconds; the report sums nanoseconds.
    assert 0 <= row["total_us"] - sum(durations) <= len(evs)
    assert row["max_us"] == max(durations)
    assert abs(row["mean_us"] - sum(durations) / len(evs)) <= 1
    errors = collections.Counter(e["error"] for e in evs if e["error"])
    assert row["errors"] == sum(errors.values())
    top = [(c["code"], c["count"]) for c in row["top_errors"]]
    assert [n for _, n in top] == sorted(errors.values(), reverse=True)[:3]
    assert all(errors[code] == n for code, n in top)
    assert row["slow"] == sum(1 for e in evs if e["duration_us"] > SLOW_MS * 1000)
    for q, field in [(0.5, "p50_us"), (0.95, "p95_us"), (0.99, "p99_us")]:
        check_percentile(row[field], durations, q)
    assert sum(row["histogram"]) == len(evs)


@pytest.mark.parametrize("name", REPORTED)
def test_summary_matches_the_capture_and_the_events(name):
    evs = events(name)
    packets, first, last, clients = capture_facts(name)
    s = report(name)["summary"]
    assert s["packets"] == packets
    assert s["connections"] == len(clients)
    assert iso_seconds(s["first_packet"]) == pytest.approx(first, abs=1e-6)
    assert iso_seconds(s["last_packet"]) == pytest.approx(last, abs=1e-6)
    assert s["span_s"] == pytest.approx(last - first, abs=1e-5)
    assert s["queries"] == len(evs)
    assert s["queries_per_second"] == pytest.approx(len(evs) / (last - first), rel=1e-4)
    assert s["errors"] == sum(1 for e in evs if e["error"])
    assert s["slow"] == sum(1 for e in evs if e["duration_us"] > SLOW_MS * 1000)
    assert s["slow_threshold_us"] == SLOW_MS * 1000
    assert s["digests"] == len({e["query_id"] for e in evs})
    assert s["databases"] == len({e["database"] for e in evs})
    assert s["users"] == len({e["user"] for e in evs})


def test_errors_and_slow_queries_of_the_truth_are_reported():
    """The fixture's own record: the "fail" commands (code 2), the duplicate key (11000),
    the unknown command (59) and the delayed "slow" commands."""
    t = truth("errors_slow")
    s = report("errors_slow")["summary"]
    failed = [op for op in t["operations"] if op["error_code"] or op["write_error_codes"]]
    assert s["errors"] == len(failed)
    assert s["slow"] == sum(1 for op in t["operations"] if op["delay_ms"] > SLOW_MS)
    assert s["queries"] == len(t["operations"])


@pytest.mark.parametrize("name,kind", [(n, "digest") for n in REPORTED] + [
    ("crud_pymongo", "namespace"), ("auth_scram", "user"), ("concurrent_50", "client"),
    ("ipv6_pymongo", "client"), ("errors_slow", "namespace")])
def test_every_group_matches_its_events(name, kind):
    evs = events(name)
    r = report(name, f"--group-by={kind}")
    groups = expected_groups(evs, group_key(kind))
    key = "query_id" if kind == "digest" else kind
    assert r["groups"] == len(groups) == len(r["rows"])
    totals = [row["total_us"] for row in r["rows"]]
    assert totals == sorted(totals, reverse=True)
    for row in r["rows"]:
        check_row(row, groups[row[key]], evs)
        if kind == "digest":
            assert row["digest"] == groups[row[key]][0]["digest"]


@pytest.mark.parametrize("sort,field", [("count", "count"), ("p99", "p99_us"), ("errors", "errors"),
                                        ("total", "total_us")])
def test_sort_and_top(sort, field):
    full = report("errors_slow", f"--sort={sort}")["rows"]
    values = [row[field] for row in full]
    assert values == sorted(values, reverse=True)
    top = report("errors_slow", f"--sort={sort}", "--top=3")
    assert top["rows"] == full[:3]
    assert top["groups"] == len(full)


def test_csv_has_one_row_per_group_with_the_json_figures():
    for kind in ["digest", "namespace"]:
        rows = list(csv.DictReader(io.StringIO(run("crud_pymongo", "--format=csv", f"--group-by={kind}"),
                                               newline="")))
        j = report("crud_pymongo", f"--group-by={kind}")["rows"]
        assert len(rows) == len(j)
        for c, r in zip(rows, j):
            key = "query_id" if kind == "digest" else kind
            assert c[key] == r[key]
            for field in ["count", "total_us", "mean_us", "p50_us", "p95_us", "p99_us", "max_us",
                          "errors", "slow"]:
                assert int(c[field]) == r[field], field
            for field in ["count_share", "time_share"]:
                assert float(c[field]) == pytest.approx(r[field]), field
            assert c["top_errors"] == " ".join(f"{e['code']}:{e['count']}" for e in r["top_errors"])
            if kind == "digest":
                assert c["digest"] == r["digest"]


def test_table_shows_the_summary_and_fits_120_columns():
    evs = events("crud_pymongo")
    out = run("crud_pymongo", "--format=table")
    lines = out.splitlines()
    assert lines[0].startswith("Capture ")
    assert any(line.split()[:2] == ["Queries", str(len(evs))] for line in lines)
    head = next(i for i, line in enumerate(lines) if line.startswith("query_id"))
    assert lines[head].split()[:3] == ["query_id", "count", "qry%"]
    assert all(len(line) <= 120 for line in lines), max(lines, key=len)
    assert any(line.endswith("…") for line in lines)  # the long insert digests are cut
    ids = [line.split()[0] for line in lines[head + 1:] if line and not line.startswith(" ")]
    assert sorted(ids) == sorted({e["query_id"] for e in evs})


@pytest.mark.parametrize("args,message", [
    (["--format=xml"], "format takes jsonl, table, csv, json or html"),
    (["--group-by=host"], "group-by takes digest, namespace, user or client"),
    (["--sort=mean"], "sort takes total, count, p99 or errors"),
    (["--top=-1"], "top takes 0 or more rows"),
    (["--interval=1s"], "interval needs --capture-device"),
])
def test_bad_report_options_fail(args, message):
    proc = subprocess.run([INSPECT, f"--dump-file={os.path.join(FIXTURES, 'errors_slow.pcap')}",
                           "--binding=127.0.0.1:1", *args], capture_output=True, text=True,
                          timeout=60, env=ENV)
    assert proc.returncode == 1
    assert message in proc.stderr


# The HTML page ----------------------------------------------------------------------------

def png_pixels(path):
    """Width, height and rows of (r, g, b) tuples of an 8-bit RGB or RGBA PNG."""
    with open(path, "rb") as f:
        data = f.read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    off, idat, header = 8, b"", None
    while off < len(data):
        length, kind = struct.unpack_from("!I4s", data, off)
        body = data[off + 8:off + 8 + length]
        off += 12 + length
        if kind == b"IHDR":
            header = struct.unpack("!IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
    width, height, depth, colour, _, _, interlace = header
    assert depth == 8 and colour in (2, 6) and interlace == 0, header
    bpp = 3 if colour == 2 else 4
    raw, stride = zlib.decompress(idat), width * bpp
    rows, prev, pos = [], bytearray(stride), 0
    for _ in range(height):
        kind, line = raw[pos], bytearray(raw[pos + 1:pos + 1 + stride])
        pos += 1 + stride
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b = prev[i]
            c = prev[i - bpp] if i >= bpp else 0
            if kind == 1:
                line[i] = (line[i] + a) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + b) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 0xFF
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 0xFF
        rows.append([tuple(line[i:i + 3]) for i in range(0, stride, bpp)])
        prev = line
    return width, height, rows


@pytest.mark.skipif(shutil.which("chromium") is None, reason="chromium is not installed")
def test_html_report_draws_its_charts_in_a_browser_without_network(tmp_path):
    page = tmp_path / "report.html"
    page.write_text(run("errors_slow", "--format=html"), encoding="utf-8")
    html = page.read_text(encoding="utf-8")
    # Self-contained: nothing to fetch.
    for outside in ["src=", "href=", "@import", "url("]:
        assert outside not in html
    assert html.count("<svg") >= 4 and "<script>" in html
    shot = tmp_path / "report.png"
    proc = subprocess.run(
        ["chromium", "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
         "--disable-background-networking", "--disable-component-update", "--disable-sync",
         f"--user-data-dir={tmp_path / 'profile'}", "--proxy-server=127.0.0.1:9",
         "--host-resolver-rules=MAP * ~NOTFOUND", "--window-size=1000,1400",
         f"--screenshot={shot}", page.as_uri()],
        capture_output=True, text=True, timeout=120, env={**ENV, "HOME": str(tmp_path)})
    assert shot.exists(), proc.stderr[-2000:]
    width, height, rows = png_pixels(shot)
    assert (width, height) == (1000, 1400)
    colours = collections.Counter(px for row in rows for px in row)
    background, most = colours.most_common(1)[0]
    # Text, axes, lines and bars in several colours over the background.
    assert len(colours) >= 20, len(colours)
    assert most < 0.97 * width * height
    bar_blue = sum(n for (r, g, b), n in colours.items() if b > 150 and r < 80 and g < 160)
    assert bar_blue > 100, "no chart line or bar in the first series colour"


# Live on the loopback device ----------------------------------------------------------------

@pytest.mark.skipif(os.geteuid() != 0, reason="live capture needs root")
def test_live_report_prints_a_block_per_interval_and_the_final_one_on_interrupt(tmp_path):
    pymongo = pytest.importorskip("pymongo")
    mock, port = start_mock(tmp_path)
    proc = subprocess.Popen([INSPECT, "--capture-device=lo", f"--binding=127.0.0.1:{port}",
                             "--format=json", "--interval=500ms"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=ENV)
    try:
        # The first block says the capture is in place.
        first = json.loads(proc.stdout.readline())
        assert first["summary"]["queries"] == 0
        client = pymongo.MongoClient("127.0.0.1", port, serverSelectionTimeoutMS=5000)
        pings = 25
        for _ in range(pings):
            client.admin.command("ping")
        client.close()
        blocks, deadline = [], time.time() + 30
        while time.time() < deadline:
            blocks.append(json.loads(proc.stdout.readline()))
            pinged = [r for r in blocks[-1]["rows"] if r["digest"] == "ping()"]
            if pinged and pinged[0]["count"] == pings:
                break
        assert pinged and pinged[0]["count"] == pings, blocks[-1]
        assert blocks[-1]["summary"]["connections"] >= 1 and blocks[-1]["summary"]["packets"] > 0
        proc.send_signal(signal.SIGINT)
        rest, err = proc.communicate(timeout=20)
        assert proc.returncode == 0, err
        final = json.loads(rest.splitlines()[-1])
        assert [r["count"] for r in final["rows"] if r["digest"] == "ping()"] == [pings]
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        mock.terminate()
        mock.wait(timeout=10)
