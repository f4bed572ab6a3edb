"""The sampling side against the API stand-in (tools/apisim, plain HTTP on loopback): every
distinct query id of a capture announced exactly once with qv-inspect's digest text, every
slow and failed query sampled, tags from query comments sent through PUT /queries, a
failing service that blocks nothing, and pattern options that do not compile."""

import glob
import json
import os
import re
import subprocess

import pytest

from apisim_run import ApiSim
from test_agent import AggSink

SRC = os.environ.get("QV_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD = os.environ.get("QV_BUILD_DIR", os.path.join(SRC, "build"))
BINARY = os.path.join(BUILD, "qv-docdb-query")
INSPECT = os.path.join(BUILD, "qv-inspect")
FIXTURES = os.path.join(SRC, "tests", "fixtures")
TOKEN = "tok-sampling"
HOST = 44

CAPTURES = sorted(os.path.basename(p)[:-len(".pcap")]
                  for p in glob.glob(os.path.join(FIXTURES, "*.pcap")))


def bind_of(name):
    with open(os.path.join(FIXTURES, name + ".truth.json")) as f:
        return json.load(f)["server"]["bind"]


def run_agent(tmp_path, name, extra=(), faults=()):
    """One run of the agent over a capture with its own stand-ins: the process, the API
    record and the aggregator record."""
    api = ApiSim(tmp_path, TOKEN, faults=faults, timeout=120)
    sink = AggSink(tmp_path)
    try:
        r = subprocess.run(
            [BINARY, f"--host-id={HOST}", f"--api-token={TOKEN}", f"--api-uri={api.uri}",
             f"--dump-file={os.path.join(FIXTURES, name + '.pcap')}", f"--binding={bind_of(name)}",
             "--log-type=stderr", f"--lock-dir={tmp_path}", f"--aggr-uri={sink.addr}",
             "--fetch-config=false", *extra],
            env={"PATH": os.environ.get("PATH", "/usr/bin:/bin"),
                 "QV_CONFIG_FILE": "/nonexistent/qv.conf", "QV_CONFIG_FILE_STRICT": "false"},
            capture_output=True, text=True, timeout=120)
    finally:
        api.stop()
        sink.stop()
    return r, api, sink


def inspect_events(name):
    out = subprocess.run([INSPECT, f"--dump-file={os.path.join(FIXTURES, name + '.pcap')}",
                          f"--binding={bind_of(name)}", "--format=jsonl"],
                         capture_output=True, text=True, timeout=120, check=True).stdout
    return [json.loads(l) for l in out.splitlines() if l.strip()]


def announced(api):
    """Digest records sent through PUT /queries (tag records carry no digest)."""
    return [q for c in api.calls("queries") for q in c["body"] if q.get("digest")]


def last_values(sink, prefix):
    out = {}
    for m in sink.metrics():
        if m["name"].startswith(prefix):
            out[m["name"][len(prefix):]] = m["value"]
    return out


@pytest.mark.parametrize("name", CAPTURES)
def test_every_distinct_query_id_is_announced_exactly_once(tmp_path, name):
    r, api, sink = run_agent(tmp_path, name)
    assert r.returncode == 0, r.stderr[-2000:]
    want = {}
    for e in inspect_events(name):
        if e["digest"]:
            want[int(e["query_id"], 16)] = e["digest"]
    records = announced(api)
    ids = [int(q["id"]) for q in records]
    assert len(ids) == len(set(ids)), "an id was announced twice"
    assert {int(q["id"]): q["digest"] for q in records} == want
    if want:
        counters = last_values(sink, "agents.qv_docdb_query.")
        assert counters.get("digests_sent.tput") == len(want)
        assert counters.get("digests_discarded.tput", 0) == 0


def test_every_slow_and_failed_query_is_sampled(tmp_path):
    name = "errors_slow"
    r, _, sink = run_agent(tmp_path, name, extra=["--log-level=6"])
    assert r.returncode == 0, r.stderr[-2000:]
    events = inspect_events(name)
    important = [e for e in events if e["action"] in ("query", "execute")
                 and (e["error"] or e["warnings"] or e["duration_us"] > 1_000_000)]
    assert important, "the capture has slow or failed queries"
    sampled = set(re.findall(r"capturing sample for ([0-9a-f]{16})/", r.stderr))
    sampled |= set(re.findall(r"Sample text for (?:important )?query ([0-9a-f]{16})/", r.stderr))
    # Within the limits: one sample per digest and minute, 120 per minute.
    assert {e["query_id"] for e in important} <= sampled
    counters = last_values(sink, "agents.qv_docdb_query.")
    assert counters["samples_important.tput"] == len(important)
    assert counters["samples_sent.tput"] + counters.get("samples_failedsend.tput", 0) >= len(
        {e["query_id"] for e in important})


def test_tags_from_comments_go_out_through_put_queries(tmp_path):
    name = "crud_pymongo"
    r, api, _ = run_agent(tmp_path, name)
    assert r.returncode == 0, r.stderr[-2000:]
    tagged = {int(e["query_id"], 16) for e in inspect_events(name)
              if any(t["name"] == "app" for t in e["tags"])}
    assert tagged, "the capture has comment tags"
    tag_records = [q for c in api.calls("queries") for q in c["body"] if q.get("tags")]
    by_id = {}
    for q in tag_records:
        for k, v in q["tags"].items():
            by_id.setdefault(int(q["id"]), {}).setdefault(k, []).extend(v)
    for qid in tagged:
        assert by_id[qid]["app"] == ["web"]
        assert by_id[qid]["user"] == ["bob"]
    # The built-in database tag comes with every query that has a database.
    assert any("db" in t for t in by_id.values())


def test_an_allow_list_keeps_only_its_tag_names(tmp_path):
    r, api, _ = run_agent(tmp_path, "crud_pymongo", extra=["--tag-allowlist=app"])
    assert r.returncode == 0, r.stderr[-2000:]
    names = {k for c in api.calls("queries") for q in c["body"] for k in q.get("tags", {})}
    assert names == {"app"}


def test_a_failing_service_blocks_nothing(tmp_path):
    r, api, sink = run_agent(tmp_path, "crud_pymongo", faults=["/v2/queries=status:500"])
    assert r.returncode == 0, r.stderr[-2000:]
    assert "error sending" in r.stderr
    assert api.calls("queries"), "the agent tried"
    names = {m["name"] for m in sink.metrics()}
    assert "host.totals.queries.tput" in names


def test_dry_run_announces_nothing(tmp_path):
    r, api, _ = run_agent(tmp_path, "crud_pymongo", extra=["--dry-run"])
    assert r.returncode == 0, r.stderr[-2000:]
    assert api.calls("queries") == []


@pytest.mark.parametrize("option,text", [
    ("--query-audit-pattern=(abc", "Invalid audit pattern: "),
    ("--query-whitelist-pattern=[x", "Invalid whitelist pattern: "),
    ("--query-blacklist-pattern=a**", "Invalid blacklist pattern: "),
])
def test_a_pattern_that_does_not_compile_stops_the_start(tmp_path, option, text):
    r = subprocess.run([BINARY, f"--host-id={HOST}", f"--api-token={TOKEN}",
                        f"--dump-file={os.path.join(FIXTURES, 'crud_pymongo.pcap')}",
                        "--binding=127.0.0.1:1", "--log-type=stderr", f"--lock-dir={tmp_path}",
                        "--fetch-config=false", option],
                       env={"PATH": "/usr/bin:/bin", "QV_CONFIG_FILE": "/nonexistent/qv.conf",
                            "QV_CONFIG_FILE_STRICT": "false"},
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 1
    assert text in r.stderr
