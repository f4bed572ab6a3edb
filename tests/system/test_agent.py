"""The agent's main job and its exit codes: start-up checks, a capture file read to its
end with metrics arriving at the aggregator stand-in, the single-instance lock, a signal,
and live capture on the loopback device."""

import fcntl
import json
import os
import signal
import socket
import subprocess
import sys
import time

import pytest

SRC = os.environ.get("QV_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD = os.environ.get("QV_BUILD_DIR", os.path.join(SRC, "build"))
BINARY = os.path.join(BUILD, "qv-docdb-query")
FIXTURES = os.path.join(SRC, "tests", "fixtures")
AGGSINK = os.path.join(SRC, "tools", "aggsink", "aggsink.py")
MOCKMONGOD = os.path.join(SRC, "tools", "mockmongod", "mockmongod.py")
IS_ROOT = os.geteuid() == 0


def fixture(name):
    with open(os.path.join(FIXTURES, name + ".truth.json")) as f:
        truth = json.load(f)
    return os.path.join(FIXTURES, name + ".pcap"), truth


def base_env():
    return {"PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "QV_CONFIG_FILE": "/nonexistent/qv.conf", "QV_CONFIG_FILE_STRICT": "false"}


def agent(args, tmp_path, **kw):
    full = ["--log-type=stderr", f"--lock-dir={tmp_path}", "--fetch-config=false", *args]
    return subprocess.run([BINARY, *full], env=base_env(), capture_output=True, text=True,
                          timeout=kw.pop("timeout", 60), **kw)


class AggSink:
    """The aggregator stand-in on a free loopback port, writing JSON lines to a file."""

    def __init__(self, tmp_path):
        self.out = tmp_path / "metrics.jsonl"
        ready = tmp_path / "aggsink.addr"
        self.proc = subprocess.Popen(
            [sys.executable if sys.executable.startswith("/usr/bin") else "/usr/bin/python3",
             AGGSINK, "--udp", "127.0.0.1:0", "--ready-file", str(ready), "--out",
             str(self.out), "--timeout", "120"], stderr=subprocess.PIPE, text=True)
        for _ in range(200):
            if ready.exists() and ready.read_text().strip():
                break
            time.sleep(0.05)
        self.addr = ready.read_text().strip()

    def stop(self):
        time.sleep(0.3)
        self.proc.terminate()
        self.proc.wait(timeout=10)

    def metrics(self):
        if not self.out.exists():
            return []
        return [json.loads(l) for l in self.out.read_text().splitlines() if l.strip()]


@pytest.mark.parametrize("args,code,text", [
    ([], 1, "host-id flag required."),
    (["--host-id=5"], 3, "api-token flag required."),
    (["--host-id=5", "--api-token=t", "--dump-file=x.pcap"], 1, "binding flag required."),
    (["--host-id=5", "--api-token=t", "--dump-file=x.pcap", "--binding=nonsense"], 1,
     "invalid binding nonsense"),
    (["--host-id=5", "--api-token=t", "--dump-file=x.pcap", "--binding=127.0.0.1:1",
      "--capture-mode=fast"], 1, "Unknown capture mode"),
    (["--host-id=5", "--api-token=t", "--dump-file=/nonexistent.pcap",
      "--binding=127.0.0.1:1"], 1, "error creating sniffer: OpenOffline(/nonexistent.pcap,nil)"),
    # syslog is a working output on Linux: the start goes on to the next check.
    (["--host-id=5", "--api-token=t", "--log-type=syslog"], 1, "binding flag required."),
    (["--host-id=5", "--api-token=t", "--log-type=STDERR"], 1,
     "illegal value for --log-type: STDERR"),
])
def test_startup_checks_end_with_their_exit_code(tmp_path, args, code, text):
    # Later options win over the stderr default given by agent().
    r = agent(args, tmp_path)
    assert r.returncode == code, r.stderr
    assert text in r.stderr


def test_without_capture_rights_the_agent_refuses(tmp_path):
    setpriv = "/usr/bin/setpriv"
    if not IS_ROOT or not os.path.exists(setpriv):
        pytest.skip("needs root to drop to an unprivileged user")
    os.chmod(tmp_path, 0o777)
    r = subprocess.run([setpriv, "--reuid=65534", "--regid=65534", "--clear-groups",
                        "--inh-caps=-all", BINARY, "--host-id=5", "--api-token=t",
                        "--binding=127.0.0.1:27017", "--log-type=stderr",
                        f"--lock-dir={tmp_path}", "--fetch-config=false"],
                       env=base_env(), capture_output=True, text=True, timeout=30)
    if "Permission denied" in r.stderr or r.returncode == 126:
        pytest.skip("the build tree is not readable by the unprivileged user")
    assert r.returncode == 9, r.stderr
    assert "need to run as root / elevated admin" in r.stderr


def test_capture_file_is_read_to_its_end_and_metrics_arrive(tmp_path):
    pcap, truth = fixture("crud_pymongo")
    sink = AggSink(tmp_path)
    try:
        r = agent(["--host-id=7", "--api-token=t", f"--dump-file={pcap}",
                   f"--binding={truth['server']['bind']}", f"--aggr-uri={sink.addr}"], tmp_path)
    finally:
        sink.stop()
    assert r.returncode == 0, r.stderr
    assert "creating qv-docdb-query sniffer agent for file:" in r.stderr
    assert "qv-docdb-query version 1.9.189 exiting main" in r.stderr
    assert sink.metrics(), "the aggregator stand-in received nothing"


def test_second_instance_with_the_same_host_id_exits_5(tmp_path):
    lock_path = tmp_path / "qv-docdb-query_42"
    with open(lock_path, "w") as held:
        fcntl.flock(held, fcntl.LOCK_EX | fcntl.LOCK_NB)
        pcap, truth = fixture("crud_pymongo")
        r = agent(["--host-id=42", "--api-token=t", f"--dump-file={pcap}",
                   f"--binding={truth['server']['bind']}", "--dry-run"], tmp_path)
    assert r.returncode == 5
    assert "another instance appears to be running" in r.stderr
    # The line after it names the lock file and its holder (this test process).
    assert f"the lock file {lock_path} is held by process {os.getpid()}: stop that" in r.stderr


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_mock(directory, *args, prefix=(), timeout=90):
    """The mock server on a port of its choosing: its process and that port. The caller
    terminates the process."""
    port_file = os.path.join(str(directory), "mongo.port")
    mock = subprocess.Popen([*prefix, "/usr/bin/python3", MOCKMONGOD, "--port", "0",
                             "--port-file", port_file, "--timeout", str(timeout), *args],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(200):
        if os.path.exists(port_file) and open(port_file).read().strip():
            return mock, int(open(port_file).read().strip())
        time.sleep(0.05)
    mock.kill()
    mock.wait()
    raise AssertionError("the mock server did not report its port")


class LiveRun:
    """A mock server, the aggregator stand-in and the agent capturing on lo, started and
    waited for until the capture filter is in place; everything is stopped on exit."""

    def __init__(self, tmp_path, host_id):
        self.tmp_path, self.host_id = tmp_path, host_id
        self.proc = self.mock = self.sink = None
        self.seen = ""

    def __enter__(self):
        self.mock, self.port = start_mock(self.tmp_path)
        self.sink = AggSink(self.tmp_path)
        self.proc = subprocess.Popen(
            [BINARY, f"--host-id={self.host_id}", "--api-token=t",
             f"--binding=127.0.0.1:{self.port}", "--capture-device=lo", "--log-type=stderr",
             f"--lock-dir={self.tmp_path}", "--fetch-config=false",
             f"--aggr-uri={self.sink.addr}"],
            env=base_env(), stderr=subprocess.PIPE, text=True)
        deadline = time.time() + 20
        while time.time() < deadline:
            line = self.proc.stderr.readline()
            self.seen += line
            if "Applying filter" in line:
                break
        assert "Applying filter" in self.seen, self.seen
        return self

    def stop(self, sig=signal.SIGTERM):
        """Sends the signal and returns the exit code once the agent has ended."""
        self.proc.send_signal(sig)
        _, rest = self.proc.communicate(timeout=20)
        self.seen += rest
        return self.proc.returncode

    def __exit__(self, *exc):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
        self.mock.terminate()
        self.mock.wait(timeout=10)
        self.sink.stop()


@pytest.mark.skipif(not IS_ROOT, reason="live capture needs root")
def test_live_capture_on_loopback_then_sigterm(tmp_path):
    pymongo = pytest.importorskip("pymongo")
    with LiveRun(tmp_path, 9) as run:
        client = pymongo.MongoClient("127.0.0.1", run.port, serverSelectionTimeoutMS=5000)
        coll = client.demo.items
        for i in range(20):
            coll.insert_one({"_id": i, "v": i})
            coll.find_one({"_id": i})
        client.close()
        time.sleep(2.5)  # let at least one per-second sample leave
        assert run.stop() == 0, run.seen
        assert "exiting on terminated" in run.seen
    assert run.sink.metrics(), "the aggregator stand-in received nothing from the live run"


def run_with_fault(fault, tmp_path, extra=()):
    pcap, truth = fixture("throughput_2000")
    env = base_env()
    env["QV_TEST_FAULT"] = fault
    cmd = [BINARY, "--host-id=11", "--api-token=t", f"--dump-file={pcap}",
           f"--binding={truth['server']['bind']}", "--log-type=stderr", f"--lock-dir={tmp_path}",
           "--fetch-config=false", "--dry-run", *extra]
    if fault != "robust":
        return subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=60)
    # A task that keeps failing ends the process only once it has failed for longer than
    # robust-timeout; a capture file read to its end first would end the run normally. So the
    # capture comes through a pipe that holds no packets and stays open until the agent exits.
    fifo = tmp_path / "held-open.pcap"
    os.mkfifo(fifo)
    cmd[3] = f"--dump-file={fifo}"
    proc = subprocess.Popen(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    with open(fifo, "wb") as w:
        with open(pcap, "rb") as f:
            w.write(f.read(24))  # the file header only
        w.flush()
        out, err = proc.communicate(timeout=60)
    return subprocess.CompletedProcess(cmd, proc.returncode, out, err)


def fault_hooks_built():
    return "QV_TEST_HOOKS" in open(os.path.join(BUILD, "CMakeCache.txt")).read() and \
        "QV_TEST_HOOKS:BOOL=ON" in open(os.path.join(BUILD, "CMakeCache.txt")).read()


@pytest.mark.skipif(not fault_hooks_built(), reason="fault injection is only in test builds")
@pytest.mark.parametrize("fault,extra,code,text", [
    ("panic", [], 125, "injected test fault"),
    ("robust", ["--robust-timeout=1s"], 2, "panic: giving up after"),
    # The guard cut the drain short: data may be lost, so not a clean end.
    ("stuck", [], 6, "Some tickers didn't exit: [stuck-test-task]"),
])
def test_fault_paths_end_with_their_exit_code(tmp_path, fault, extra, code, text):
    r = run_with_fault(fault, tmp_path, extra)
    assert r.returncode == code, r.stderr[-2000:]
    assert text in r.stderr
