"""Credentials in requests never leave the agent: a capture of failing createUser and
updateUser commands and a PLAIN login, each carrying a password, run through the agent
with every output on (samples to the Go metrics-agent stand-in with their raw request
copy, the API stand-in, the query log, the log at DEBUG); no output may hold a
password, and the raw copies that arrive are valid BSON with the password as "xxx"."""

import base64
import os
import struct
import subprocess
import sys

import bson
import pytest

sys.path.insert(0, os.path.dirname(__file__))
from apisim_run import ApiSim  # noqa: E402
from test_link import StandIn, standin_binary, wait_until  # noqa: E402,F401

SRC = os.environ.get("QV_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD = os.environ.get("QV_BUILD_DIR", os.path.join(SRC, "build"))
BINARY = os.path.join(BUILD, "qv-docdb-query")
SERVER, PORT = 0x7F000001, 27017
CLIENT, CLIENT_PORT = 0x7F000002, 40001
SECRETS = [b"Hunter2-create-pw", b"Hunter2-update-pw", b"Hunter2-plain-pw"]
ENV = {"PATH": "/usr/bin:/bin", "QV_CONFIG_FILE": "/nonexistent/qv.conf",
       "QV_CONFIG_FILE_STRICT": "false"}


def op_msg(doc, request_id, response_to=0):
    body = struct.pack("<I", 0) + b"\x00" + bson.encode(doc)
    return struct.pack("<iiii", 16 + len(body), request_id, response_to, 2013) + body


def write_capture(path, exchanges):
    """A classic capture of one loopback connection: the handshake, then each request
    and its reply."""
    frames = []
    t = [1_700_000_000.0]

    def tcp(src, sport, dst, dport, seq, ack, flags, payload=b""):
        ip = struct.pack(">BBHHHBBHII", 0x45, 0, 40 + len(payload), 0, 0x4000, 64, 6, 0, src,
                         dst)
        hdr = struct.pack(">HHIIBBHHH", sport, dport, seq & 0xFFFFFFFF, ack & 0xFFFFFFFF, 5 << 4,
                          flags, 65535, 0, 0)
        frame = b"\x02\x00\x00\x00\x00\x02\x02\x00\x00\x00\x00\x01\x08\x00" + ip + hdr + payload
        t[0] += 0.001
        sec = int(t[0])
        frames.append(struct.pack("<IIII", sec, int((t[0] - sec) * 1e6), len(frame), len(frame))
                      + frame)

    cseq, sseq = 1000, 5000
    tcp(CLIENT, CLIENT_PORT, SERVER, PORT, cseq - 1, 0, 0x02)
    tcp(SERVER, PORT, CLIENT, CLIENT_PORT, sseq - 1, cseq, 0x12)
    tcp(CLIENT, CLIENT_PORT, SERVER, PORT, cseq, sseq, 0x10)
    for req, rsp in exchanges:
        tcp(CLIENT, CLIENT_PORT, SERVER, PORT, cseq, sseq, 0x18, req)
        cseq += len(req)
        tcp(SERVER, PORT, CLIENT, CLIENT_PORT, sseq, cseq, 0x18, rsp)
        sseq += len(rsp)
    tcp(CLIENT, CLIENT_PORT, SERVER, PORT, cseq, sseq, 0x11)
    tcp(SERVER, PORT, CLIENT, CLIENT_PORT, sseq, cseq + 1, 0x11)
    with open(path, "wb") as f:
        f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 262144, 1))
        f.write(b"".join(frames))


def refusal(code, name):
    return {"ok": 0.0, "errmsg": "refused", "code": code, "codeName": name}


def exchanges():
    requests = [
        {"createUser": "bob", "pwd": SECRETS[0].decode(), "roles": [], "$db": "admin"},
        {"updateUser": "bob", "pwd": SECRETS[1].decode(), "$db": "admin"},
        {"saslStart": 1, "mechanism": "PLAIN",
         "payload": bson.Binary(b"\x00bob\x00" + SECRETS[2]), "$db": "$external"},
    ]
    out = []
    for i, doc in enumerate(requests, start=1):
        code, name = (18, "AuthenticationFailed") if "saslStart" in doc else (13, "Unauthorized")
        out.append((op_msg(doc, i), op_msg(refusal(code, name), 100 + i, i)))
    return out


def leaks(data):
    """The passwords found in bytes (or their Base64 forms at any alignment)."""
    found = []
    for s in SECRETS:
        forms = [s] + [base64.b64encode(b"x" * k + s)[4:-4] for k in range(3)]
        if any(f and f in data for f in forms):
            found.append(s.decode())
    return found


def test_passwords_reach_no_output(tmp_path, standin_binary):  # noqa: F811
    pcap = tmp_path / "secrets.pcap"
    write_capture(pcap, exchanges())
    run_dir = tmp_path / "run"
    standin = StandIn(standin_binary, run_dir, 9)
    standin.start()
    api = ApiSim(tmp_path, "t", timeout=120)
    query_log = tmp_path / "queries.csv"
    try:
        r = subprocess.run(
            [BINARY, "--host-id=9", "--api-token=t", f"--api-uri={api.uri}",
             f"--dump-file={pcap}", f"--binding=127.0.0.1:{PORT}", "--log-type=stderr",
             "--log-level=6", f"--lock-dir={tmp_path}", "--fetch-config=false",
             "--aggr-uri=127.0.0.1:9", f"--run-dir={run_dir}", f"--query-log={query_log}"],
            env=ENV, capture_output=True, timeout=120)
        assert r.returncode == 0, r.stderr[-3000:]
        assert wait_until(lambda: len(standin.samples()) >= 2, 10), standin.err.text()
    finally:
        standin.kill()
        api.stop()

    samples = standin.samples()
    texts = [base64.b64decode(s["Text"] or "") for s in samples]
    # Not vacuous: the failing user-management commands were sampled with their raw copy.
    assert any(b"createUser" in t for t in texts), texts
    assert any(b"updateUser" in t for t in texts), texts
    raw = [base64.b64decode(s["Internal"]["bson"]) for s in samples
           if s.get("Internal") and s["Internal"].get("bson")]
    assert len(raw) >= 2, samples
    for doc in raw:
        decoded = bson.decode(doc[:struct.unpack("<i", doc[:4])[0]])
        for field in ("pwd", "payload"):
            if field in decoded and any(k in decoded for k in
                                        ("createUser", "updateUser", "saslStart")):
                assert decoded[field] == "xxx", decoded

    outputs = {
        "samples": (run_dir / "samples.jsonl").read_bytes(),
        "raw copies": b"".join(raw),
        "sample texts": b"".join(texts),
        "log": r.stderr,
        "api": api.out.read_bytes() if api.out.exists() else b"",
        "query log": query_log.read_bytes() if query_log.exists() else b"",
    }
    assert b"createUser" in outputs["query log"], outputs["query log"][:2000]
    found = {name: leaks(data) for name, data in outputs.items() if leaks(data)}
    assert not found, found


if __name__ == "__main__":
    sys.exit(pytest.main([__file__, "-q"]))
