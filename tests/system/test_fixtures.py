"""The committed capture fixtures hold what their truth files say.

tshark (an independent MongoDB dissector) must decode exactly as many
messages per opcode as the mock server exchanged in the same run, and each
fixture must still show the behaviour it exists for.
"""

import collections
import json
import os
import subprocess
import sys
import time

import pytest

ROOT = os.environ.get("QV_SOURCE_DIR", os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))
FIXTURES = os.path.join(ROOT, "tests", "fixtures")
sys.path.insert(0, os.path.join(ROOT, "tools", "capture"))

import tshark_count  # noqa: E402

CRUD_COMMANDS = {"insert", "find", "update", "delete", "findAndModify", "count", "distinct", "aggregate",
                 "createIndexes", "listCollections", "drop", "ping"}


def truth_files():
    return sorted(f[:-len(".truth.json")] for f in os.listdir(FIXTURES) if f.endswith(".truth.json"))


def pcap(name):
    return os.path.join(FIXTURES, name + ".pcap")


def load(name):
    with open(os.path.join(FIXTURES, name + ".truth.json"), encoding="utf-8") as f:
        return json.load(f)


def test_every_scenario_is_present():
    names = set(truth_files())
    expected = {"crud_pymongo", "crud_node", "compress_zlib", "compress_snappy", "compress_zstd", "auth_scram",
                "cursors_multibatch", "errors_slow", "legacy_pymongo", "legacy_opcodes", "concurrent_50",
                "throughput_2000", "non_mongo", "bytewise", "ipv6_pymongo"}
    assert expected <= names
    for name in names:
        assert os.path.exists(pcap(name)), name
    total = sum(os.path.getsize(os.path.join(FIXTURES, f)) for f in os.listdir(FIXTURES))
    assert total < 20 * 1024 * 1024, "fixtures folder is %d bytes" % total


@pytest.mark.parametrize("name", truth_files())
def test_tshark_counts_match_truth(name):
    truth = load(name)
    by_opcode, inner = tshark_count.opcode_counts(pcap(name), truth["server"]["port"])
    assert by_opcode == truth["messages"]
    assert inner == truth["compressed_inner"]
    requests = sum(truth["messages_by_direction"]["request"].values())
    assert requests == len(truth["operations"]), "one operation per request message"


def ops(truth, **match):
    return [op for op in truth["operations"] if all(op.get(k) == v for k, v in match.items())]


def commands(truth):
    return {op["command"] for op in truth["operations"]}


def error_codes(truth):
    return {op["error_code"] for op in truth["operations"]} | {
        c for op in truth["operations"] for c in op["write_error_codes"]}


# What each fixture exists to show; a regenerated fixture that lost it fails here.
def check_crud(t):
    assert CRUD_COMMANDS <= commands(t)
    assert t["messages"].get("OP_MSG", 0) > 40
    assert t["capture"]["mtu"] == 1500, "large inserts must span Ethernet-sized segments"


def check_crud_pymongo(t):
    check_crud(t)
    assert ops(t, command="insert", replied=False), "unacknowledged insert with moreToCome"


def check_compressed(compressor):
    def check(t):
        assert t["messages"].get("OP_COMPRESSED", 0) >= 10
        assert {"getMore", "find", "insert"} <= {op["command"] for op in ops(t, compressor=compressor)}
    return check


def check_auth(t):
    assert {"saslStart", "saslContinue"} <= commands(t)
    assert 18 in error_codes(t), "the wrong-password login fails"


def check_cursors(t):
    assert len(ops(t, command="getMore")) >= 10
    assert ops(t, command="killCursors")


def check_errors(t):
    assert {2, 11000, 59} <= error_codes(t)
    assert len(ops(t, collection="slow", delay_ms=t["server"]["slow_ms"])) == 3


def check_legacy_pymongo(t):
    assert "OP_MSG" not in t["messages"]
    assert {"OP_QUERY", "OP_REPLY", "OP_GET_MORE", "OP_KILL_CURSORS"} <= set(t["messages"])


def check_legacy_opcodes(t):
    assert {"OP_INSERT", "OP_UPDATE", "OP_DELETE", "OP_GET_MORE", "OP_KILL_CURSORS"} <= set(t["messages"])
    assert ops(t, command="getlasterror", error_code=11000)
    assert ops(t, opcode="OP_GET_MORE", error_code=43), "getMore on a killed cursor"


def check_concurrent(t):
    assert t["connections"] >= 50


def check_throughput(t):
    per_conn = collections.Counter(op["conn"] for op in ops(t, command="find"))
    assert max(per_conn.values()) >= 2000


def check_non_mongo(t):
    assert len(t["rejected"]) == 2
    assert "ping" in commands(t)


def check_ipv6(t):
    assert t["server"]["address"] == "::1"
    assert all(op["conn"].startswith("[::1]:") for op in t["operations"])


CHECKS = {
    "crud_pymongo": check_crud_pymongo,
    "crud_node": check_crud,
    "compress_zlib": check_compressed("zlib"),
    "compress_snappy": check_compressed("snappy"),
    "compress_zstd": check_compressed("zstd"),
    "auth_scram": check_auth,
    "cursors_multibatch": check_cursors,
    "errors_slow": check_errors,
    "legacy_pymongo": check_legacy_pymongo,
    "legacy_opcodes": check_legacy_opcodes,
    "concurrent_50": check_concurrent,
    "throughput_2000": check_throughput,
    "non_mongo": check_non_mongo,
    "ipv6_pymongo": check_ipv6,
}


@pytest.mark.parametrize("name", sorted(CHECKS))
def test_fixture_shows_its_behaviour(name):
    CHECKS[name](load(name))


def test_bytewise_request_arrives_in_one_byte_segments():
    truth = load("bytewise")
    port = truth["server"]["port"]
    rows = tshark_count.tshark_fields(pcap("bytewise"), port, ["tcp.len"],
                                      display="tcp.dstport==%d && tcp.len==1" % port)
    assert len(rows) >= 100


# The recorder's scenarios against a live mock server, without capture: CI
# does not regenerate the fixtures, so this keeps the mock server and the
# drivers' view of it honest.
LIVE = [
    ("crud", [], []),
    ("auth", ["--auth", "--password-env", "QV_MOCK_PASSWORD"], ["--password", "s3cret-test"]),
    ("errors", [], ["--slow-ms", "100"]),
    ("compress", [], ["--compressor", "zstd"]),
    ("legacy", ["--max-wire-version", "3"], []),
    ("legacy_raw", ["--max-wire-version", "3"], []),
    ("non_mongo", [], []),
]


@pytest.mark.parametrize("scenario,server_args,client_args", LIVE, ids=[s[0] for s in LIVE])
def test_scenario_runs_against_mock(tmp_path, scenario, server_args, client_args):
    port_file = tmp_path / "port"
    server = subprocess.Popen(
        [sys.executable, os.path.join(ROOT, "tools", "mockmongod", "mockmongod.py"), "--port", "0",
         "--port-file", str(port_file), "--slow-ms", "100", "--timeout", "120", *server_args],
        env=dict(os.environ, QV_MOCK_PASSWORD="s3cret-test"), stderr=subprocess.PIPE, text=True)
    try:
        deadline = time.monotonic() + 10
        while not port_file.exists():
            assert server.poll() is None and time.monotonic() < deadline, "mockmongod did not start"
            time.sleep(0.02)
        client = subprocess.run(
            [sys.executable, os.path.join(ROOT, "tools", "capture", "scenarios.py"), scenario,
             "--port", port_file.read_text().strip(), *client_args],
            capture_output=True, text=True, timeout=120)
        assert client.returncode == 0, client.stderr
    finally:
        server.terminate()
        _, err = server.communicate(timeout=10)
    assert server.returncode == 0, err
    assert "Traceback" not in err
