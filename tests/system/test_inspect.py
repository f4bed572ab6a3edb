"""qv-inspect over the capture fixtures: the events match what the mock server saw.

Each fixture's truth file lists every operation the server received. The events
qv-inspect prints must account for each of them once per connection, with the
right verb, database, collection and error code, and the committed expected-events
file of each fixture pins the full output.
"""

import collections
import json
import os
import subprocess

import pytest

ROOT = os.environ.get("QV_SOURCE_DIR", os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))
BUILD = os.environ.get("QV_BUILD_DIR", os.path.join(ROOT, "build"))
FIXTURES = os.path.join(ROOT, "tests", "fixtures")
EXPECTED = os.path.join(FIXTURES, "expected")
INSPECT = os.path.join(BUILD, "qv-inspect")

# Fixtures whose events are checked against the truth operation by operation.
DECODED = ["auth_scram", "auth_speculative", "bytewise", "compress_snappy", "compress_zlib", "compress_zstd", "concurrent_50", "crud_node",
           "crud_pymongo", "cursors_multibatch", "errors_slow", "ipv6_pymongo", "legacy_opcodes",
           "legacy_pymongo", "non_mongo", "throughput_2000"]
# The large fixture is pinned by its summary table rather than by every event.
TABLE_ONLY = {"throughput_2000"}
LEGACY_WRITES = {"OP_INSERT", "OP_UPDATE", "OP_DELETE"}


def truth(name):
    with open(os.path.join(FIXTURES, name + ".truth.json"), encoding="utf-8") as f:
        return json.load(f)


def run(*args, check=True):
    proc = subprocess.run([INSPECT, *args], capture_output=True, text=True, timeout=300,
                          env={"PATH": os.environ.get("PATH", "")})
    if check:
        assert proc.returncode == 0, proc.stderr
    return proc


def inspect(name, fmt="jsonl"):
    out = run(f"--dump-file={os.path.join(FIXTURES, name + '.pcap')}",
              f"--binding={truth(name)['server']['bind']}", f"--format={fmt}").stdout
    return out if fmt == "table" else [json.loads(line) for line in out.splitlines()]


@pytest.fixture(scope="module")
def events():
    cache = {}

    def get(name):
        if name not in cache:
            cache[name] = inspect(name)
        return cache[name]
    return get


def expected_signature(op):
    """What the event of one truth operation looks like."""
    verb = op["command"].lower()
    error = str(op["error_code"]) if op["error_code"] else ""
    if op["opcode"] == "OP_GET_MORE":
        verb = "find"  # a legacy getMore reports the verb of the query that opened the cursor
        error = ""  # CursorNotFound is a reply flag, not an error document
    elif op["opcode"] == "OP_KILL_CURSORS":
        verb = "kill"
    if verb == "getlasterror":
        # The getlasterror answer itself succeeds; a write error it reports belongs to the
        # legacy write it acknowledges.
        error = ""
    if not error and op["write_error_codes"]:
        # An acknowledged write that partly failed (ok: 1 with writeErrors).
        error = str(op["write_error_codes"][0])
    return verb, op["db"] or "", op["collection"] or "", error


def event_signature(evt, op):
    db = evt["database"]
    coll = evt["collection"]
    # Legacy writes and getMores name their namespace digest as the database.
    if op["db"] and db.startswith(op["db"].lower() + "."):
        if not coll:
            coll = db[len(op["db"]) + 1:]
        db = op["db"]
    if not coll and op["collection"] and evt["digest"].startswith(op["collection"].lower() + "."):
        coll = op["collection"]
    return evt["verb"], db, coll, evt["error"]


@pytest.mark.parametrize("name", DECODED)
def test_every_operation_appears_once_per_connection(name, events):
    t = truth(name)
    by_conn = collections.defaultdict(list)
    for e in events(name):
        by_conn[e["origin"]].append(e)
    ops_by_conn = collections.defaultdict(list)
    for op in t["operations"]:
        ops = ops_by_conn[op["conn"]]
        if op["command"].lower() == "getlasterror" and ops and ops[-1]["opcode"] in LEGACY_WRITES \
                and not ops[-1].get("acknowledged"):
            # The getlasterror right after a legacy write acknowledges it: the write takes
            # its reply and it has no event of its own.
            ops[-1] = dict(ops[-1], acknowledged=True)
            continue
        ops.append(op)
    rejected = {r["conn"] for r in t["rejected"]}
    for conn, ops in ops_by_conn.items():
        evs = [e for e in by_conn.pop(conn, []) if e["verb"] != "invalid"]
        assert len(evs) == len(ops), conn
        # Unacknowledged writes wait for a flush, so order within a connection may differ.
        want = collections.Counter(expected_signature(op) for op in ops)
        got = collections.Counter()
        for op in ops:
            sig = expected_signature(op)
            match = next((e for e in evs if event_signature(e, op) == sig),
                         next((e for e in evs if e["verb"] == sig[0]), None))
            assert match is not None, (conn, op)
            evs.remove(match)
            got[event_signature(match, op)] += 1
        assert got == want, conn
    # Connections the server rejected produce no operations; only HTTP leaves an event.
    for conn, evs in by_conn.items():
        assert conn in rejected, conn
        assert all(e["error"] == "HTTP_TO_NATIVE_PORT" for e in evs), conn


def test_slow_operations_take_at_least_the_injected_delay(events):
    t = truth("errors_slow")
    delayed = [op for op in t["operations"] if op["delay_ms"] > 0]
    assert delayed
    slow = [e for e in events("errors_slow") if e["collection"] == "slow"]
    assert len(slow) == len(delayed)
    for e in slow:
        assert e["duration_us"] >= delayed[0]["delay_ms"] * 1000, e
    fast = [e for e in events("errors_slow") if e["collection"] != "slow"]
    assert all(e["duration_us"] < t["server"]["slow_ms"] * 1000 for e in fast)


def test_user_is_known_after_authentication(events):
    evs = events("auth_scram")
    first_login = next(i for i, e in enumerate(evs) if e["verb"] == "saslstart")
    assert evs[first_login]["user"] == "unknown_user"
    same_conn = [e for e in evs[first_login + 1:] if e["origin"] == evs[first_login]["origin"]]
    assert same_conn and all(e["user"] == "qvtest" for e in same_conn)
    crud = [e for e in evs if e["database"] == "secure"]
    assert crud and all(e["user"] == "qvtest" for e in crud)
    # Credentials never reach the sample text.
    for e in evs:
        if e["verb"] in ("saslstart", "saslcontinue"):
            assert '"payload":"xxx"' in e["text"], e["text"]


def test_speculative_login_names_the_user_when_it_succeeds(events):
    """With MongoDB 4.4 and later the login starts inside the handshake: every operation
    carries the user the server had for it (a failed login leaves it unknown)."""
    t = truth("auth_speculative")
    evs = events("auth_speculative")
    ops_by_conn = collections.defaultdict(list)
    for op in t["operations"]:
        ops_by_conn[op["conn"]].append(op)
    assert any(op["user"] for op in t["operations"])
    assert any(op["error_code"] == 18 for op in t["operations"])
    for conn, ops in ops_by_conn.items():
        got = [(e["verb"], e["user"]) for e in evs if e["origin"] == conn]
        assert got == [(op["command"].lower(), op["user"] or "unknown_user") for op in ops], conn
    dup = [e for e in evs if e["error"] == "11000"]
    assert len(dup) == 1 and dup[0]["user"] == t["operations"][2]["user"]
    # The login's first step rides in the handshake and stays out of the sample text.
    logins = [e for e in evs if "speculativeauthenticate" in e["digest"]]
    assert logins
    for e in logins:
        assert '"speculativeAuthenticate":"xxx"' in e["text"] and "payload" not in e["text"], e["text"]


def shape(evs):
    return sorted((e["verb"], e["database"], e["collection"], e["digest"], e["error"]) for e in evs)


@pytest.mark.parametrize("name", ["compress_snappy", "compress_zstd"])
def test_compressed_fixtures_decode_the_same_events(name, events):
    assert shape(events(name)) == shape(events("compress_zlib"))
    assert len(events(name)) == len(truth(name)["operations"])


def test_unacknowledged_writes_take_no_time_from_other_replies(events):
    t = truth("crud_pymongo")
    unreplied = [op for op in t["operations"] if not op["replied"]]
    assert unreplied
    for op in unreplied:
        evs = [e for e in events("crud_pymongo") if e["origin"] == op["conn"] and e["verb"] == op["command"]
               and e["collection"] == op["collection"] and e["duration_us"] == 0]
        assert evs, op


def test_http_gives_one_event_and_tls_none(events):
    evs = events("non_mongo")
    http = [e for e in evs if e["error"] == "HTTP_TO_NATIVE_PORT"]
    assert len(http) == 1
    assert http[0]["verb"] == "invalid" and http[0]["database"] == "unknown_database"
    assert http[0]["text"].startswith("HTTP detected in native driver port:\nGET / HTTP/1.1\n")
    assert http[0]["digest"] == "http detected in native driver port"
    assert len(evs) == len(truth("non_mongo")["operations"]) + 1


def test_bytewise_fixture_decodes_whole_messages(events):
    evs = events("bytewise")
    assert [e["verb"] for e in evs] == [op["command"].lower() for op in truth("bytewise")["operations"]]
    assert any(e["verb"] == "find" and e["collection"] for e in evs)


def test_table_summarises_per_digest():
    table = inspect("throughput_2000", "table")
    lines = table.splitlines()
    head = next(i for i, line in enumerate(lines) if line.startswith("query_id"))
    assert lines[head].split()[:4] == ["query_id", "count", "qry%", "total_ms"]
    rows = [line.split() for line in lines[head + 1:] if line and not line.startswith(" ")]
    assert sum(int(r[1]) for r in rows) == len(truth("throughput_2000")["operations"])
    totals = [float(r[3]) for r in rows]
    assert totals == sorted(totals, reverse=True)


def expected_path(name):
    return os.path.join(EXPECTED, name + (".table" if name in TABLE_ONLY else ".jsonl"))


@pytest.mark.parametrize("name", sorted(f[:-5] for f in os.listdir(FIXTURES) if f.endswith(".pcap")))
def test_output_matches_the_expected_events(name):
    fmt = "table" if name in TABLE_ONLY else "jsonl"
    out = run(f"--dump-file={os.path.join(FIXTURES, name + '.pcap')}",
              f"--binding={truth(name)['server']['bind']}", f"--format={fmt}").stdout
    if os.environ.get("QV_UPDATE_EXPECTED"):
        with open(expected_path(name), "w", encoding="utf-8") as f:
            f.write(out)
    with open(expected_path(name), encoding="utf-8") as f:
        assert out == f.read()


def test_decoding_on_every_processor_gives_the_same_events():
    # One processor is the default; without the limit the consumer runs beside the decoder.
    name = "concurrent_50"
    out = run(f"--dump-file={os.path.join(FIXTURES, name + '.pcap')}",
              f"--binding={truth(name)['server']['bind']}", "--num-procs=0").stdout
    with open(expected_path(name), encoding="utf-8") as f:
        assert out == f.read()


@pytest.mark.parametrize("args,message", [
    (["--format=xml", "--dump-file=x"], "format takes jsonl, table, csv, json or html"),
    (["--binding=127.0.0.1:1"], "give exactly one of --dump-file and --capture-device"),
    (["--dump-file=/nonexistent.pcap", "--binding=127.0.0.1:1"],
     "OpenOffline(/nonexistent.pcap,nil) failed: "),
    (["--dump-file=/nonexistent.pcap", "--binding=127.0.0.1:1"],
     "; give a readable capture file as tcpdump -w writes it"),
    # A binding that names no port would otherwise fail deep in the filter composition.
    (["--dump-file=x.pcap", "--binding=127.0.0.1"],
     'binding item "127.0.0.1" names no server port: give --binding=HOST:PORT'),
    (["--dump-file=x.pcap", "--binding=127.0.0.1:1,db:70000"],
     'binding item "db:70000" names no server port'),
    (["--dump-file=x.pcap", "--binding="], "no server to decode: give --binding=HOST:PORT"),
])
def test_bad_invocations_fail(args, message):
    proc = run(*args, check=False)
    assert proc.returncode != 0
    assert message in proc.stderr


def test_truncated_capture_file_is_reported_and_fails(tmp_path):
    # A copy cut short in the middle of a record: what was read is still printed, but
    # the exit status and a line say that the output is incomplete.
    name = "crud_pymongo"
    data = open(os.path.join(FIXTURES, name + ".pcap"), "rb").read()
    cut = tmp_path / "cut.pcap"
    cut.write_bytes(data[:len(data) - 37])
    proc = run(f"--dump-file={cut}", f"--binding={truth(name)['server']['bind']}",
               "--format=table", check=False)
    assert proc.returncode == 1
    assert f"{cut} ends early (truncated dump file" in proc.stderr, proc.stderr
    assert proc.stdout  # the report of what was read
