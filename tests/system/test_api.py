"""The agent against the API stand-in (tools/apisim) over HTTPS with a throw-away CA: the
stored configuration, the configuration report, the startup event, check-ins with the
task table, the feature publication and the shutdown event on SIGTERM; and a service that
fails every call in its own way changes nothing at the aggregator."""

import json
import os
import signal
import socket
import subprocess
import threading
import time

import pytest

from apisim_run import ApiSim
from test_agent import AggSink  # the aggregator stand-in, as the agent tests run it
from test_helper import read_until

SRC = os.environ.get("QV_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD = os.environ.get("QV_BUILD_DIR", os.path.join(SRC, "build"))
BINARY = os.path.join(BUILD, "qv-docdb-query")
FIXTURES = os.path.join(SRC, "tests", "fixtures")
TOKEN = "tok-3f9a-not-for-logs"
HOST = 31
FIXTURE = "crud_pymongo"


def fixture():
    with open(os.path.join(FIXTURES, FIXTURE + ".truth.json")) as f:
        truth = json.load(f)
    return os.path.join(FIXTURES, FIXTURE + ".pcap"), truth["server"]["bind"]


@pytest.fixture(scope="module")
def ca(tmp_path_factory):
    """A CA made for this test run and a server certificate for 127.0.0.1 signed by it."""
    d = tmp_path_factory.mktemp("ca")

    def ssl(*args):
        subprocess.run(["openssl", *args], cwd=d, check=True, capture_output=True)

    ssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem",
        "-days", "1", "-subj", "/CN=qv test CA")
    ssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "srv.key", "-out", "srv.csr",
        "-subj", "/CN=127.0.0.1")
    (d / "ext.cnf").write_text("subjectAltName=IP:127.0.0.1,DNS:localhost\n")
    ssl("x509", "-req", "-in", "srv.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
        "-CAcreateserial", "-out", "srv.pem", "-days", "1", "-extfile", "ext.cnf")
    return d


def agent_env(ca):
    return {"PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "QV_CONFIG_FILE": "/nonexistent/qv.conf", "QV_CONFIG_FILE_STRICT": "false",
            # The system store as OpenSSL defines it: the variable names the test CA.
            "SSL_CERT_FILE": str(ca / "ca.pem")}


def agent_args(tmp_path, api, sink, dump, extra=()):
    _, bind = fixture()
    return [BINARY, f"--host-id={HOST}", f"--api-token={TOKEN}", f"--api-uri={api.uri}",
            f"--dump-file={dump}", f"--binding={bind}", "--log-type=stderr",
            f"--lock-dir={tmp_path}", f"--aggr-uri={sink.addr}", *extra]


def host_metrics(sink):
    """What the capture produced, independent of timing: per-second counts summed, running
    totals at their last value. Per-second quantiles depend on how events fall into
    seconds and are left out, as are the agent's own counters."""
    out = {}
    for m in sink.metrics():
        name = m["name"]
        if not name.startswith("host.") or "p99" in name:
            continue
        if m["type"] == "c":
            out[name] = out.get(name, 0) + m["value"]
        elif m["type"] == "d":
            out[name] = max(out.get(name, 0), m["value"])
    return out


def run_to_end(tmp_path, ca, extra=(), env=None, **api_args):
    """One run of the agent over the whole capture file, with its own stand-ins; returns
    the finished process, the API record and the aggregator record."""
    pcap, _ = fixture()
    api = ApiSim(tmp_path, TOKEN, ca=ca, **api_args)
    sink = AggSink(tmp_path)
    try:
        r = subprocess.run(agent_args(tmp_path, api, sink, pcap, extra),
                           env=env or agent_env(ca), capture_output=True, text=True, timeout=120)
    finally:
        api.stop()
        sink.stop()
    return r, api, sink


def feed_fifo(fifo, data, hold):
    """Writes the capture into a named pipe and keeps it open, so the agent keeps running
    (as on a live device) until it is stopped."""
    def run():
        with open(fifo, "wb") as f:
            f.write(data)
            f.flush()
            time.sleep(hold)
    t = threading.Thread(target=run, daemon=True)
    t.start()
    return t


def start_on_fifo(tmp_path, api, sink, extra=(), hold=60):
    pcap, _ = fixture()
    fifo = tmp_path / "capture.fifo"
    os.mkfifo(fifo)
    with open(pcap, "rb") as f:
        feed_fifo(fifo, f.read(), hold)
    return subprocess.Popen(agent_args(tmp_path, api, sink, fifo, extra), env=agent_env(api.ca),
                            stderr=subprocess.PIPE, text=True)


def wait_until(pred, timeout):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if pred():
            return True
        time.sleep(0.2)
    return False


def stopped_by_sigterm(tmp_path, api, sink, ready, extra=(), wait=40):
    """Runs the agent on the capture fed through a pipe until `ready()` holds, then stops
    it with SIGTERM; the stand-ins are stopped in any case. Returns the process and its
    standard error."""
    proc = None
    try:
        proc = start_on_fifo(tmp_path, api, sink, extra=extra)
        assert wait_until(ready, wait), api.calls()
        proc.send_signal(signal.SIGTERM)
        _, err = proc.communicate(timeout=30)
    finally:
        if proc and proc.poll() is None:
            proc.kill()
        api.stop()
        sink.stop()
    return proc, err


def test_the_api_record_of_a_run_stopped_by_sigterm(tmp_path, ca):
    stored = {"max-conn": "777", "max-digest-length": "100", "no-such-option": "x",
              "dyn-sample-text": "true"}
    api = ApiSim(tmp_path, TOKEN, ca=ca, config=stored)
    sink = AggSink(tmp_path)
    # The features go out 15 s after start; the shutdown event only on the signal.
    proc, err = stopped_by_sigterm(tmp_path, api, sink, lambda: api.calls("features"),
                                   extra=["--max-digest-length=2000"])
    assert proc.returncode == 0, err
    assert "exiting on terminated [event:sent] " in err
    assert TOKEN not in err

    calls = api.calls()
    assert all(c["status"] == 200 and not c["problems"] for c in calls), calls
    assert all(c["headers"]["Authorization"] == "Bearer <ok>" for c in calls)
    routes = [c["route"] for c in calls]
    # The stored configuration comes first, before anything is reported.
    assert routes[0] == "get_config"
    assert calls[0]["path"] == f"/v2/hosts/{HOST}/agents/qv-docdb-query/config"

    report = api.calls("report_config")
    assert len(report) == 1
    assert report[0]["query"] == {"version": ["1"]}
    elems = report[0]["body"]["Elems"]
    # The stored values fill what no local source set; the local ones win.
    assert elems["max-conn"] == {"value": "777", "source": "api"}
    assert elems["max-digest-length"] == {"value": "2000", "source": "cmdline"}
    assert elems["dyn-sample-text"]["value"] == "false"
    assert "no-such-option" not in elems
    assert elems["api-token"] == {"value": "secret", "source": "cmdline", "sensitive": True}
    assert TOKEN not in json.dumps(report[0])

    events = api.calls("events")
    assert [e["body"]["type"] for e in events] == ["Agent Startup", "Agent Shutdown"]
    start, stop = events[0]["body"], events[1]["body"]
    assert start["message"] == "qv-docdb-query starting version 1.9.189"
    assert start["host"] == HOST and start["level"] == "info" and start["group"] == "system"
    assert len(start["uuid"]) == 32 and start["uuid"] != stop["uuid"]
    assert stop["message"] == "qv-docdb-query 1.9.189 stopped: signal received (terminated)"

    checkins = api.calls("checkin")
    assert len(checkins) >= 2  # the one at start and the first tick's
    tasks = {t["name"]: t["status"] for t in checkins[-1]["body"]["tasks"]}
    for name in ("SampleMetrics", "SampleSnifferEvents", "SampleLoginFailureEvents",
                 "GetApiTraffic", "aggregator.SendToAggregator", "sniffer.Run"):
        assert name in tasks, tasks
    # The first tick's check-in and the traffic task's first sample race for that tick.
    assert tasks["GetApiTraffic"] in ("Started", "OK")
    assert checkins[-1]["body"]["version"] == "1.9.189"
    assert checkins[-1]["body"]["pid"] == proc.pid

    features = api.calls("features")
    assert len(features) == 1
    assert {f["name"]: f["state"] for f in features[0]["body"]} == {
        "Query Metrics": "Initializing", "Query Samples": "Ok"}
    # Every body came compressed.
    assert all(c["headers"].get("Content-Encoding") == "gzip" for c in calls)

    names = {m["name"] for m in sink.metrics()}
    assert "agents.qv_docdb_query.api.total.req_count" in names
    assert "agents.qv_docdb_query.api.hosts.bytes_sent" in names


@pytest.fixture(scope="module")
def answering_run(tmp_path_factory, ca):
    """The fixture's metrics with the service answering every call."""
    r, api, sink = run_to_end(tmp_path_factory.mktemp("answering"), ca, config={})
    assert r.returncode == 0, r.stderr
    assert api.calls("checkin") and api.calls("events")
    return host_metrics(sink)


@pytest.mark.parametrize("fault", ["status:500", "redirect", "garbage", "close"])
def test_a_failing_service_changes_nothing_at_the_aggregator(tmp_path, ca, answering_run, fault):
    # A failed configuration fetch would end the start (code 7), so this run does not ask
    # for it; every other call fails.
    r, api, sink = run_to_end(tmp_path, ca, extra=["--fetch-config=false"],
                              faults=[f".*={fault}"])
    assert r.returncode == 0, r.stderr
    assert api.calls("checkin") and api.calls("events"), api.calls()
    if fault == "garbage":
        # A 200 answer is a success; what came with it is only worth a warning.
        assert "POST /hosts/31/agents/qv-docdb-query/checkin unexpected payload[29] " \
            "\"<html>this is not json</html>\"" in r.stderr
    else:
        assert "checkin failed:" in r.stderr
        assert "could not send agent startup event to API" in r.stderr
    if fault == "redirect":
        assert "api-client does not follow HTTP redirects" in r.stderr
        assert not any(c["path"].startswith("/v2/moved") for c in api.calls())
    assert TOKEN not in r.stderr
    assert host_metrics(sink) == answering_run


def test_a_failed_configuration_fetch_ends_the_start_with_code_7(tmp_path, ca):
    r, api, _ = run_to_end(tmp_path, ca, faults=[r"/config$=status:503"])
    assert r.returncode == 7, r.stderr
    assert "failed to get config from the API: HTTP Status Code: 503 Service Unavailable" \
        in r.stderr
    assert [c["route"] for c in api.calls()] == ["get_config"]


def test_an_unknown_certificate_authority_is_refused(tmp_path, ca):
    env = agent_env(ca)
    del env["SSL_CERT_FILE"]
    r, api, _ = run_to_end(tmp_path, ca, env=env, config={})
    assert r.returncode == 7, r.stderr
    assert "failed to get config from the API:" in r.stderr
    assert api.calls() == []


def test_dry_run_reads_but_writes_nothing(tmp_path, ca):
    r, api, _ = run_to_end(tmp_path, ca, extra=["--dry-run"], config={"max-conn": "55"})
    assert r.returncode == 0, r.stderr
    assert [c["route"] for c in api.calls()] == ["get_config"]


def test_sigterm_while_the_service_hangs_exits_after_the_event_timeout(tmp_path, ca):
    api = ApiSim(tmp_path, TOKEN, ca=ca, config={})
    sink = AggSink(tmp_path)
    proc = None
    try:
        proc = start_on_fifo(tmp_path, api, sink)
        assert wait_until(lambda: api.calls("events"), 20), api.calls()
        api.set_faults([{"path": "/v2/events$", "fault": "slow", "arg": 20}])
        time.sleep(0.5)
        t0 = time.time()
        proc.send_signal(signal.SIGTERM)
        _, err = proc.communicate(timeout=30)
        took = time.time() - t0
    finally:
        if proc and proc.poll() is None:
            proc.kill()
        api.stop()
        sink.stop()
    assert proc.returncode == 0, err
    assert "exiting on terminated [event:timeout] " in err
    assert took >= 5


@pytest.mark.skipif(os.geteuid() != 0, reason="live capture needs root")
def test_stored_configuration_can_neither_run_a_program_nor_stop_the_agent(tmp_path, ca):
    # With capture rights the start clears pcap-helper; a stored one must not come back
    # and be run, nor a stored query log be created, nor stored profiling or bad values
    # end the start.
    marker = tmp_path / "helper-ran"
    helper = tmp_path / "helper.sh"
    helper.write_text(f"#!/bin/sh\ntouch {marker}\nexit 1\n")
    helper.chmod(0o777)
    qlog = tmp_path / "queries.csv"
    stored = {"pcap-helper": str(helper), "query-log": str(qlog), "profiling": "mutex/30s",
              "max-conn": "-5", "max-query-slots": "0", "digest-queue-size": "1099511627776",
              "max-tag-slots": True, "vlan-level": 0}
    api = ApiSim(tmp_path, TOKEN, ca=ca, config=stored)
    sink = AggSink(tmp_path)
    proc = None
    try:
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        proc = subprocess.Popen(
            [BINARY, f"--host-id={HOST}", f"--api-token={TOKEN}", f"--api-uri={api.uri}",
             f"--binding=127.0.0.1:{port}", "--capture-device=lo", "--log-type=stderr",
             f"--lock-dir={tmp_path}", f"--aggr-uri={sink.addr}"],
            env=agent_env(ca), stderr=subprocess.PIPE, text=True)
        err, _ = read_until(proc, "Applying filter", 30)
        assert wait_until(lambda: api.calls("report_config"), 20), api.calls()
        proc.send_signal(signal.SIGTERM)
        _, rest = proc.communicate(timeout=30)
        err += rest
    finally:
        if proc and proc.poll() is None:
            proc.kill()
        api.stop()
        sink.stop()
    assert proc.returncode == 0, err
    assert not marker.exists() and not qlog.exists()
    for name in ("pcap-helper", "query-log"):
        assert f"option {name} from api refused: it names a local program or path" in err, err
    assert 'profiling "mutex/30s" (from api): ' in err and "running without profiling" in err
    for refused in ("invalid value -5 for max-conn (from api)",
                    "invalid value 0 for max-query-slots (from api)",
                    "invalid value 1099511627776 for digest-queue-size (from api)",
                    'option max-tag-slots from api: invalid value "true"'):
        assert refused in err, err
    assert "maxConn=4000 maxDigestSlots=20000" in err
    assert "creating qv-docdb-query sniffer agent with pcap helper" not in err
    elems = api.calls("report_config")[0]["body"]["Elems"]
    assert elems["pcap-helper"] == {"value": ""}
    assert elems["profiling"]["value"] == ""  # cleared: the agent runs without profiling
    assert elems["max-conn"] == {"value": "4000"}
    assert elems["vlan-level"] == {"value": "0", "source": "api"}


def test_a_slow_service_does_not_hold_back_the_capture(tmp_path, ca):
    # Only the stored configuration stands before the capture; the report, the check-in
    # and the startup event go out beside it.
    api = ApiSim(tmp_path, TOKEN, ca=ca, config={})
    api.set_faults([{"path": "/(checkin|config/current|events)$", "fault": "slow", "arg": 8}])
    sink = AggSink(tmp_path)
    held = {"checkin", "report_config", "events"}
    flowed = []

    def capture_flowed_while_calls_were_held_then_they_arrived():
        if not flowed:
            if not any(m["name"].startswith("host.") for m in sink.metrics()):
                return False
            # The capture's metrics flow while every one of those calls is still held.
            flowed.append([c for c in api.calls() if c["route"] in held])
            api.set_faults([])
        # Stopped once the held calls are through, so the stop waits for none of them.
        return bool(api.calls("events"))

    proc, err = stopped_by_sigterm(tmp_path, api, sink,
                                   capture_flowed_while_calls_were_held_then_they_arrived,
                                   wait=60)
    assert flowed == [[]], flowed
    assert proc.returncode == 0, err
    assert held <= {c["route"] for c in api.calls()}, api.calls()
