"""The metrics-agent link of the running agent, with the Go stand-in (Go's own
encoding/gob) on the socket: server variables pushed by the stand-in change which live
queries are flagged slow, a restarted stand-in gets both conversations back, dry-run
never dials, and an unusable metrics-agent name stops the agent at start."""

import json
import os
import shutil
import signal
import socket
import subprocess
import threading
import time

import pytest

SRC = os.environ.get("QV_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD = os.environ.get("QV_BUILD_DIR", os.path.join(SRC, "build"))
BINARY = os.path.join(BUILD, "qv-docdb-query")
AGGSINK = os.path.join(SRC, "tools", "aggsink", "aggsink.py")
MOCKMONGOD = os.path.join(SRC, "tools", "mockmongod", "mockmongod.py")
FIXTURES = os.path.join(SRC, "tests", "fixtures")
IS_ROOT = os.geteuid() == 0
ENV = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"),
       "QV_CONFIG_FILE": "/nonexistent/qv.conf", "QV_CONFIG_FILE_STRICT": "false"}


@pytest.fixture(scope="module")
def standin_binary(tmp_path_factory):
    built = os.path.join(BUILD, "tools", "metricsagent", "metricsagent")
    if os.path.exists(built):
        return built
    if not shutil.which("go"):
        pytest.skip("golang-go is not installed")
    out = tmp_path_factory.mktemp("metricsagent")
    subprocess.run([os.path.join(SRC, "tools", "metricsagent", "build.sh"), str(out)],
                   check=True, timeout=300)
    return str(out / "metricsagent")


def wait_until(cond, limit=20.0):
    end = time.time() + limit
    while time.time() < end:
        if cond():
            return True
        time.sleep(0.05)
    return cond()


class Lines:
    """Collects the lines of a pipe in the background."""

    def __init__(self, pipe):
        self.lines = []
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self._read, args=(pipe,), daemon=True)
        self.thread.start()

    def _read(self, pipe):
        for line in pipe:
            with self.lock:
                self.lines.append(line)

    def text(self):
        with self.lock:
            return "".join(self.lines)

    def count(self, part):
        with self.lock:
            return sum(part in l for l in self.lines)


class StandIn:
    def __init__(self, binary, run_dir, host_id):
        self.binary = binary
        self.socket = run_dir / f"qv-docdb-metrics_{host_id}" / "ipc"
        self.out = run_dir / "samples.jsonl"
        self.push_file = run_dir / "push.jsonl"
        self.proc = None
        self.err = None
        run_dir.mkdir(parents=True, exist_ok=True)

    def start(self):
        self.proc = subprocess.Popen([self.binary, "-socket", str(self.socket), "-out",
                                      str(self.out), "-push", str(self.push_file)],
                                     stderr=subprocess.PIPE, text=True)
        self.err = Lines(self.proc.stderr)
        assert wait_until(lambda: "listening on" in self.err.text()), self.err.text()

    def kill(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=10)

    def push(self, records):
        """Pushes until the stand-in reports a connection that took them."""
        for _ in range(100):
            before = self.err.count("pushed")
            tmp = self.push_file.with_suffix(".tmp")
            tmp.write_text("".join(json.dumps(r) + "\n" for r in records))
            os.rename(tmp, self.push_file)
            assert wait_until(lambda: self.err.count("pushed") > before, 10)
            if self.err.text().splitlines()[-1].endswith("to 1 connections"):
                return
            time.sleep(0.1)
        raise AssertionError("no connection took the push: " + self.err.text())

    def samples(self):
        if not self.out.exists():
            return []
        return [json.loads(l) for l in self.out.read_text().splitlines() if l.strip()]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def slow_count(metrics_path):
    if not metrics_path.exists():
        return 0, 0
    slow = queries = 0
    for line in metrics_path.read_text().splitlines():
        if not line.strip():
            continue
        m = json.loads(line)
        if not isinstance(m.get("value"), (int, float)):
            continue
        if m["name"].startswith("host.queries.") and m["name"].endswith(".slow.tput"):
            slow += m["value"]
        if m["name"] == "host.totals.queries.tput":
            queries += m["value"]
    return slow, queries


@pytest.mark.skipif(not IS_ROOT, reason="live capture needs root")
def test_pushed_threshold_flags_later_queries_and_a_restarted_peer_reconnects(tmp_path,
                                                                              standin_binary):
    pymongo = pytest.importorskip("pymongo")
    run_dir = tmp_path / "run"
    standin = StandIn(standin_binary, run_dir, 9)
    standin.start()
    port_file = tmp_path / "mongo.port"
    mock = subprocess.Popen(["/usr/bin/python3", MOCKMONGOD, "--port", "0", "--port-file",
                             str(port_file), "--slow-ms", "300", "--timeout", "120"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    ready = tmp_path / "aggsink.addr"
    metrics = tmp_path / "metrics.jsonl"
    sink = subprocess.Popen(["/usr/bin/python3", AGGSINK, "--udp", "127.0.0.1:0",
                             "--ready-file", str(ready), "--out", str(metrics),
                             "--timeout", "120"], stderr=subprocess.DEVNULL)
    proc = None
    try:
        assert wait_until(lambda: port_file.exists() and port_file.read_text().strip())
        assert wait_until(lambda: ready.exists() and ready.read_text().strip())
        port = int(port_file.read_text().strip())
        proc = subprocess.Popen(
            [BINARY, "--host-id=9", "--api-token=t", f"--binding=127.0.0.1:{port}",
             "--capture-device=lo", "--log-type=stderr", f"--lock-dir={tmp_path}",
             "--fetch-config=false", f"--aggr-uri={ready.read_text().strip()}",
             f"--run-dir={run_dir}", "--slow-query-time=2s"],
            env=ENV, stderr=subprocess.PIPE, text=True)
        log = Lines(proc.stderr)
        assert wait_until(lambda: "Applying filter" in log.text()), log.text()
        assert wait_until(lambda: standin.err.count("connected") >= 1), standin.err.text()

        client = pymongo.MongoClient("127.0.0.1", port, serverSelectionTimeoutMS=5000)
        slow = client.demo.slow
        for i in range(3):
            slow.find_one({"_id": i})
        assert wait_until(lambda: slow_count(metrics)[1] >= 3, 10)
        time.sleep(1.5)
        assert slow_count(metrics)[0] == 0, "300 ms queries are not slow under a 2 s threshold"

        standin.push([{"Type": 1, "Name": "slowOpThresholdMs", "Value": "100"}])
        assert wait_until(lambda: "SlowQueryDuration changed from 2s to 100ms" in log.text()), \
            log.text()
        for i in range(4):
            slow.find_one({"_id": i})
        assert wait_until(lambda: slow_count(metrics)[0] >= 4, 10), slow_count(metrics)

        # The stand-in goes away and comes back: the link reconnects and both directions
        # work again on the new connection.
        standin.kill()
        assert wait_until(lambda: "error reading server vars:" in log.text()), log.text()
        standin.start()
        assert wait_until(lambda: standin.err.count("connected") >= 1), standin.err.text()
        standin.push([{"Type": 1, "Name": "slowOpThresholdMs", "Value": "5000"}])
        assert wait_until(lambda: "SlowQueryDuration changed from 100ms to 5s" in log.text()), \
            log.text()
        client.close()

        proc.send_signal(signal.SIGTERM)
        proc.wait(timeout=20)
        assert proc.returncode == 0, log.text()
    finally:
        if proc and proc.poll() is None:
            proc.kill()
        standin.kill()
        mock.terminate()
        mock.wait(timeout=10)
        sink.terminate()
        sink.wait(timeout=10)


def capture_run(tmp_path, run_dir, *extra):
    with open(os.path.join(FIXTURES, "crud_pymongo.truth.json")) as f:
        truth = json.load(f)
    return subprocess.run(
        [BINARY, "--host-id=9", "--api-token=t",
         f"--dump-file={os.path.join(FIXTURES, 'crud_pymongo.pcap')}",
         f"--binding={truth['server']['bind']}", "--log-type=stderr", f"--lock-dir={tmp_path}",
         "--fetch-config=false", "--aggr-uri=127.0.0.1:9", f"--run-dir={run_dir}", *extra],
        env=ENV, capture_output=True, text=True, timeout=60)


def test_every_sample_the_agent_took_arrives_decoded_by_go(tmp_path, standin_binary):
    import base64
    with open(os.path.join(FIXTURES, "crud_pymongo.truth.json")) as f:
        truth = json.load(f)
    pcap = os.path.join(FIXTURES, "crud_pymongo.pcap")
    bind = truth["server"]["bind"]
    events = [json.loads(l) for l in subprocess.run(
        [os.path.join(BUILD, "qv-inspect"), f"--dump-file={pcap}", f"--binding={bind}"],
        env=ENV, capture_output=True, text=True, timeout=120, check=True).stdout.splitlines()
        if l.strip()]
    by_id = {}
    for e in events:
        by_id.setdefault(e["query_id"], []).append(e)

    run_dir = tmp_path / "run"
    standin = StandIn(standin_binary, run_dir, 9)
    standin.start()
    ready = tmp_path / "aggsink.addr"
    metrics = tmp_path / "metrics.jsonl"
    sink = subprocess.Popen(["/usr/bin/python3", AGGSINK, "--udp", "127.0.0.1:0",
                             "--ready-file", str(ready), "--out", str(metrics),
                             "--timeout", "120"], stderr=subprocess.DEVNULL)
    try:
        assert wait_until(lambda: ready.exists() and ready.read_text().strip())
        r = subprocess.run(
            [BINARY, "--host-id=9", "--api-token=t", f"--dump-file={pcap}", f"--binding={bind}",
             "--log-type=stderr", f"--lock-dir={tmp_path}", "--fetch-config=false",
             f"--aggr-uri={ready.read_text().strip()}", f"--run-dir={run_dir}"],
            env=ENV, capture_output=True, text=True, timeout=120)
        assert r.returncode == 0, r.stderr[-3000:]
        time.sleep(0.5)
    finally:
        standin.kill()
        sink.terminate()
        sink.wait(timeout=10)

    samples = standin.samples()
    assert samples, standin.err.text() + r.stderr[-2000:]
    assert not any("decode_error" in s for s in samples), samples
    for s in samples:
        qid = f"{s['Query']:016x}"
        assert qid in by_id, qid
        assert s["Host"] == 9
        text = base64.b64decode(s["Text"] or "").decode("utf-8", "replace")
        candidates = by_id[qid]
        assert any(e["database"] == s["Database"] and e["origin"] == s["Origin"] and
                   e["user"] == s["User"] and
                   (e["text"] == text or (s["Truncated"] and e["text"].startswith(text)))
                   for e in candidates), (s, candidates[0])
    sent = [m["value"] for m in (json.loads(l) for l in metrics.read_text().splitlines()
                                 if l.strip())
            if m["name"] == "agents.qv_docdb_query.samples_sent.tput"]
    failed = [m["value"] for m in (json.loads(l) for l in metrics.read_text().splitlines()
                                   if l.strip())
              if m["name"] == "agents.qv_docdb_query.samples_failedsend.tput"]
    # The agent's own count of samples it queued for the link, as last reported (samples
    # queued after the last report may add to what arrived, never take from it).
    assert sent, "the agent reported no samples_sent metric"
    assert len(samples) >= max(sent) > 0, (len(samples), max(sent))
    assert max(failed or [0]) == 0


def test_dry_run_never_dials_the_metrics_agent(tmp_path, standin_binary):
    run_dir = tmp_path / "run"
    standin = StandIn(standin_binary, run_dir, 9)
    standin.start()
    try:
        r = capture_run(tmp_path, run_dir, "--dry-run")
        assert r.returncode == 0, r.stderr[-3000:]
        time.sleep(0.3)
        assert standin.err.count("connected") == 0, standin.err.text()
    finally:
        standin.kill()


def test_without_a_metrics_agent_the_run_still_ends_cleanly(tmp_path):
    r = capture_run(tmp_path, tmp_path / "absent")
    assert r.returncode == 0, r.stderr[-3000:]
    assert "exiting main" in r.stderr


@pytest.mark.parametrize("name", ["../escape", "a/b", "??"])
def test_an_unusable_metrics_agent_name_is_fatal(tmp_path, name):
    r = capture_run(tmp_path, tmp_path / "run", f"--metrics-agent-name={name}")
    assert r.returncode == 1, r.stderr[-3000:]
    assert "error resolving address:" in r.stderr
    assert "invalid socket name" in r.stderr
