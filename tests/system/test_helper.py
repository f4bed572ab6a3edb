"""Capture through the helper: the agent runs as an unprivileged user and reads the packets
that a copy of qv-dump, installed with file capabilities, captures for it. Real driver
traffic on loopback must reach the aggregator stand-in as query metrics, counted as a direct
capture counts them, and a helper that goes away must stop the agent."""

import os
import shutil
import signal
import subprocess
import tempfile
import time

import pytest

from test_agent import BINARY, BUILD, AggSink, base_env, fixture, start_mock

QV_DUMP = os.path.join(BUILD, "qv-dump")
SETPRIV = "/usr/bin/setpriv"
SETCAP = shutil.which("setcap") or "/usr/sbin/setcap"
NOBODY = 65534

pytestmark = pytest.mark.skipif(
    os.geteuid() != 0 or not os.path.exists(SETPRIV) or not os.path.exists(SETCAP),
    reason="needs root, setpriv and setcap to install the helper and drop privileges")


@pytest.fixture
def install_dir():
    """A directory the unprivileged user can reach (pytest's own temporary directories
    are private to root)."""
    d = tempfile.mkdtemp(prefix="qv-helper-", dir="/tmp")
    os.chmod(d, 0o777)
    yield d
    shutil.rmtree(d, ignore_errors=True)


def install(src, d, mode=0o750, caps=True):
    """A copy owned by root, executable by the unprivileged user's group only."""
    dst = os.path.join(d, "qv-dump")
    shutil.copy(src, dst)
    os.chown(dst, 0, NOBODY)
    os.chmod(dst, mode)
    if caps:
        r = subprocess.run([SETCAP, "cap_net_raw,cap_net_admin+ep", dst], capture_output=True,
                           text=True)
        if r.returncode != 0:
            pytest.skip(f"file capabilities cannot be set here: {r.stderr.strip()}")
    return dst


def unprivileged(args, d):
    return [SETPRIV, f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups",
            "--inh-caps=-all", BINARY, "--host-id=21", "--api-token=t", "--log-type=stderr",
            f"--lock-dir={d}", "--fetch-config=false", *args]


def run_unprivileged(args, d, timeout=60):
    r = subprocess.run(unprivileged(args, d), env=base_env(), capture_output=True, text=True,
                       timeout=timeout)
    if "Permission denied" in r.stderr and "qv-dump" not in r.stderr or r.returncode == 126:
        pytest.skip("the build tree is not usable by the unprivileged user")
    return r


def children(pid):
    out = []
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/children") as f:
                out += [int(c) for c in f.read().split()]
        except FileNotFoundError:
            pass
    return out


def read_until(proc, text, seconds):
    seen = ""
    deadline = time.time() + seconds
    while time.time() < deadline:
        line = proc.stderr.readline()
        if not line:
            break
        seen += line
        if text in line:
            return seen, True
    return seen, False


def test_unprivileged_agent_captures_through_the_helper_and_stops_with_it(install_dir):
    pymongo = pytest.importorskip("pymongo")
    helper = install(QV_DUMP, install_dir)
    mock, port = start_mock(install_dir)
    sink = AggSink(__import__("pathlib").Path(install_dir))
    proc = None
    try:
        proc = subprocess.Popen(
            unprivileged([f"--binding=127.0.0.1:{port}", f"--pcap-helper={helper}",
                          f"--aggr-uri={sink.addr}"], install_dir),
            env=base_env(), stderr=subprocess.PIPE, text=True)
        seen, ok = read_until(proc, "Applying filter", 30)
        if not ok and "Permission denied" in seen:
            pytest.skip("the build tree is not usable by the unprivileged user")
        assert ok, seen
        assert "creating qv-docdb-query sniffer agent with pcap helper: " + helper in seen
        assert "[helper] Applying filter" in seen
        helpers = children(proc.pid)
        assert len(helpers) == 1, helpers
        with open(f"/proc/{helpers[0]}/status") as f:
            status = f.read()
        # The helper dropped its capabilities once its capture socket was open.
        assert "CapEff:\t0000000000000000" in status, status

        client = pymongo.MongoClient("127.0.0.1", port, serverSelectionTimeoutMS=5000)
        coll = client.helperdb.items
        for i in range(20):
            coll.insert_one({"_id": i, "v": i})
            coll.find_one({"_id": i})
        client.close()
        time.sleep(2.5)  # at least one per-second sample leaves

        os.kill(helpers[0], signal.SIGKILL)
        _, rest = proc.communicate(timeout=30)
        seen += rest
        assert proc.returncode == 0, seen
        assert "qv-dump finished with exit code: -1 (signal 9)" in seen
        assert "exiting on interrupt" in seen
    finally:
        if proc and proc.poll() is None:
            proc.kill()
            proc.wait()
        mock.terminate()
        mock.wait(timeout=10)
        sink.stop()
    names = {m["name"] for m in sink.metrics()}
    queries = [n for n in names if n.startswith("host.queries.") and n.endswith(".tput")]
    assert queries, sorted(names)[:50]


@pytest.mark.parametrize("mode,caps,code,text", [
    (0o770, True, 9, "that's more permissive than \"rwxr-xr--\""),
    (0o751, True, 9, "that's more permissive than \"rwxr-xr--\""),
    (None, False, 9, "Could not stat() file"),
])
def test_a_helper_file_that_fails_the_check_ends_the_agent_with_9(install_dir, mode, caps, code,
                                                                   text):
    helper = os.path.join(install_dir, "qv-dump")
    if mode is not None:
        install(QV_DUMP, install_dir, mode=mode, caps=caps)
    r = run_unprivileged(["--binding=127.0.0.1:27017", f"--pcap-helper={helper}"], install_dir)
    assert r.returncode == code, r.stderr
    assert f'pcap-helper "{helper}" invalid: ' in r.stderr
    assert text in r.stderr


def test_a_helper_that_ends_at_once_is_a_start_error(install_dir):
    # /bin/false starts fine and writes no capture stream: a start failure, exit 1, never a
    # normal end.
    helper = install("/bin/false", install_dir, caps=False)
    r = run_unprivileged(["--binding=127.0.0.1:27017", f"--pcap-helper={helper}"], install_dir)
    assert r.returncode == 1, r.stderr
    assert f'error running helper: OpenOffline<"{helper}"> failed: ' in r.stderr
    assert "qv-dump finished with exit code: 1" in r.stderr


def test_qv_dump_accepts_only_its_own_command_line():
    for args in ([], ["-i", "eth0", "-B", "8", "-s", "65535", "-q", "-p", "-n", "-w", "-", "-f",
                      "tcp"],
                 ["-i", "any", "-B", "8", "-s", "65535", "-q", "-p", "-n", "-w", "/tmp/x", "-f",
                  "tcp"],
                 ["-i", "any", "-B", "x", "-s", "65535", "-q", "-p", "-n", "-w", "-", "-f", "tcp"],
                 ["-i", "any", "-B", "8", "-s", "65535", "-q", "-p", "-n", "-w", "-", "-f", "tcp",
                  "-Z", "root"]):
        r = subprocess.run([QV_DUMP, *args], capture_output=True, text=True, timeout=10)
        assert r.returncode == 2, (args, r.stderr)
        assert "usage: qv-dump -i any" in r.stderr


def test_qv_dump_writes_a_capture_stream_and_ends_on_sigterm_or_a_closed_pipe():
    args = [QV_DUMP, "-i", "any", "-B", "1", "-s", "65535", "-q", "-p", "-n", "-w", "-", "-f",
            "tcp port 9"]
    p = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    header = p.stdout.read(24)
    # Classic capture-file magic, version 2.4, link type 113 (Linux cooked capture).
    assert header[:4] == b"\xd4\xc3\xb2\xa1"
    assert int.from_bytes(header[20:24], "little") == 113
    p.send_signal(signal.SIGTERM)
    assert p.wait(timeout=10) == 0
    p = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    p.stdout.read(24)
    p.stdout.close()
    assert p.wait(timeout=10) == 0


def replay_and_count(cmd, fixture_name, d, env):
    """Starts the agent with `cmd`, replays the fixture on lo at full speed once capture
    runs, stops the agent and returns (queries at the aggregator stand-in, exit code, log)."""
    pcap, _ = fixture(fixture_name)
    sink = AggSink(__import__("pathlib").Path(d))
    log_path = os.path.join(d, f"{fixture_name}.log")
    try:
        with open(log_path, "w") as log:
            proc = subprocess.Popen([*cmd, f"--aggr-uri={sink.addr}"], env=env, stderr=log,
                                    stdout=subprocess.DEVNULL)
        try:
            deadline = time.time() + 30
            while time.time() < deadline and "capturing MongoDB traffic" not in open(log_path).read():
                assert proc.poll() is None, open(log_path).read()
                time.sleep(0.1)
            time.sleep(0.5)
            r = subprocess.run(["tcpreplay", "--topspeed", "-q", "-i", "lo", pcap],
                               capture_output=True, text=True, timeout=60)
            assert r.returncode == 0, r.stderr
            time.sleep(3)  # the last per-second samples leave
            proc.send_signal(signal.SIGTERM)
            proc.wait(timeout=30)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
    finally:
        sink.stop()
    queries = sum(m["value"] for m in sink.metrics() if m["name"] == "host.totals.queries.tput")
    return queries, proc.returncode, open(log_path).read()


@pytest.mark.skipif(not shutil.which("tcpreplay"), reason="tcpreplay not installed")
@pytest.mark.parametrize("name", ["crud_pymongo", "concurrent_50", "crud_node"])
def test_the_helper_counts_a_full_speed_replay_as_a_direct_capture_does(install_dir, name):
    # Real driver traffic replayed on lo as fast as tcpreplay goes: the bursts that once
    # overflowed the helper's capture buffer. Both runs must count every query.
    helper = install(QV_DUMP, install_dir)
    _, truth = fixture(name)
    common = [f"--binding={truth['server']['bind']}", "--api-uri=http://127.0.0.1:9"]
    direct, code, log = replay_and_count(
        [BINARY, "--host-id=22", "--api-token=t", "--log-type=stderr",
         f"--lock-dir={install_dir}", "--fetch-config=false", "--capture-device=lo", *common],
        name, install_dir, base_env())
    assert code == 0, log[-3000:]
    via_helper, code, log = replay_and_count(
        unprivileged([f"--pcap-helper={helper}", *common], install_dir), name, install_dir,
        base_env())
    if "Permission denied" in log and "qv-dump" not in log:
        pytest.skip("the build tree is not usable by the unprivileged user")
    assert code == 0, log[-3000:]
    replied = sum(1 for op in truth["operations"] if op["replied"])
    assert direct >= replied, (direct, replied)
    assert via_helper == direct, log[-3000:]
    # A stop ends the helper's stream cleanly: no read error on the way out.
    assert "pcap_loop failure" not in log, log[-3000:]
    assert "capture stopping, asking qv-dump to end" in log
    assert "qv-dump finished with exit code: 0" in log


def test_the_helpers_standard_error_reaches_the_agents_log(install_dir):
    # A stand-in helper that complains and ends: its words show in the agent's log,
    # marked as the helper's, next to the start failure they explain.
    script = os.path.join(install_dir, "complain.sh")
    with open(script, "w") as f:
        f.write("#!/bin/sh\necho 'qv-dump: pcap_activate: no permission' >&2\nexit 1\n")
    helper = install(script, install_dir, caps=False)
    r = run_unprivileged(["--binding=127.0.0.1:27017", f"--pcap-helper={helper}"], install_dir)
    assert r.returncode == 1, r.stderr
    assert 'qv-dump stderr: "qv-dump: pcap_activate: no permission"' in r.stderr


@pytest.mark.parametrize("bounding,code,text", [
    # The shipped unit's helper variant: no capability in the agent, the bounding set
    # keeps the two the helper's file capabilities grant.
    ("-all,+net_raw,+net_admin", None, "[helper] Applying filter"),
    # An empty bounding set masks the file capabilities: the helper cannot start.
    ("-all", 1, "Operation not permitted"),
])
def test_the_units_helper_variant_starts_only_with_the_bounding_set_kept(install_dir, bounding,
                                                                           code, text):
    helper = install(QV_DUMP, install_dir)
    cmd = unprivileged(["--binding=127.0.0.1:27017", f"--pcap-helper={helper}", "--dry-run"],
                       install_dir)
    cmd.insert(1, f"--bounding-set={bounding}")
    cmd.insert(1, "--ambient-caps=-all")
    proc = subprocess.Popen(cmd, env=base_env(), stderr=subprocess.PIPE, text=True)
    try:
        seen, ok = read_until(proc, text, 30)
        assert ok, seen
        if code is None:
            proc.send_signal(signal.SIGTERM)
        _, rest = proc.communicate(timeout=30)
        seen += rest
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert proc.returncode == (code or 0), seen
