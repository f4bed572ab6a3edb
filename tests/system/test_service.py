"""Whether the agent tells the truth about working: datagrams the aggregator refuses are
reported, a named capture device that does not exist ends the start, the service manager
hears readiness and a status line, the log gets the same figures periodically and a warning
when nothing is captured, and the shipped unit restarts every end a restart can help."""

import configparser
import os
import re
import shutil
import signal
import socket
import subprocess
import time

import pytest

from test_agent import BINARY, IS_ROOT, SRC, AggSink, agent, base_env, fault_hooks_built, fixture

UNIT = os.path.join(SRC, "packaging", "qv-docdb-query.service")


def closed_udp_port():
    """A loopback UDP port with nobody listening (bound, then released)."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.mark.parametrize("binary_proto", ["true", "false"])
def test_an_aggregator_that_refuses_every_datagram_is_reported(tmp_path, binary_proto):
    pcap, truth = fixture("crud_pymongo")
    port = closed_udp_port()
    r = agent(["--host-id=7", "--api-token=t", f"--dump-file={pcap}",
               f"--binding={truth['server']['bind']}", f"--aggr-uri=127.0.0.1:{port}",
               f"--aggr-bin-proto={binary_proto}", "--api-uri=http://127.0.0.1:9"], tmp_path)
    assert r.returncode == 0, r.stderr[-3000:]
    warnings = [l for l in r.stderr.splitlines() if "are not delivered" in l]
    assert len(warnings) == 1, r.stderr[-3000:]
    assert f"127.0.0.1:{port}" in warnings[0] and "Connection refused" in warnings[0]
    exiting = re.search(r"\(exiting\): .*cntWriteErrors=(\d+) \(last error: (.*)\)", r.stderr)
    assert exiting, r.stderr[-3000:]
    assert int(exiting.group(1)) > 0 and "Connection refused" in exiting.group(2)
    # Nothing reached the aggregator, so nothing claims it did.
    assert "first metrics sample sent" not in r.stderr


def test_the_first_sample_line_comes_once_a_sample_with_queries_went_out(tmp_path):
    pcap, truth = fixture("crud_pymongo")
    sink = AggSink(tmp_path)
    try:
        r = agent(["--host-id=7", "--api-token=t", f"--dump-file={pcap}",
                   f"--binding={truth['server']['bind']}", f"--aggr-uri={sink.addr}",
                   "--api-uri=http://127.0.0.1:9"], tmp_path)
    finally:
        sink.stop()
    assert r.returncode == 0, r.stderr[-3000:]
    lines = re.findall(r"first metrics sample sent to the aggregator: it held (\d+) packets and "
                       r"(\d+) queries; (\d+) packets captured and (\d+) queries decoded so far",
                       r.stderr)
    assert len(lines) == 1, r.stderr[-3000:]
    held_queries, packets = int(lines[0][1]), int(lines[0][2])
    assert held_queries > 0 and packets > 0, lines
    assert "are not delivered" not in r.stderr


@pytest.mark.skipif(not IS_ROOT, reason="live capture needs root")
def test_a_named_capture_device_that_does_not_exist_ends_the_start(tmp_path):
    r = agent(["--host-id=7", "--api-token=t", "--binding=127.0.0.1:27017",
               "--capture-device=nosuchdev0", "--dry-run"], tmp_path, timeout=30)
    assert r.returncode == 1, r.stderr[-3000:]
    assert 'capture device "nosuchdev0" does not exist' in r.stderr
    assert "lo" in r.stderr.split("does not exist", 1)[1].splitlines()[0]


def test_readiness_and_status_reach_the_service_manager(tmp_path):
    pcap, truth = fixture("crud_pymongo")
    path = str(tmp_path / "notify.sock")
    with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as s:
        s.bind(path)
        s.settimeout(30)
        env = base_env()
        env["NOTIFY_SOCKET"] = path
        proc = subprocess.Popen(
            [BINARY, "--host-id=7", "--api-token=t", f"--dump-file={pcap}",
             f"--binding={truth['server']['bind']}", "--log-type=stderr",
             f"--lock-dir={tmp_path}", "--fetch-config=false", "--dry-run"],
            env=env, stderr=subprocess.PIPE, text=True)
        messages = []
        try:
            while not any("READY=1" in m for m in messages):
                messages.append(s.recv(4096).decode())
        finally:
            _, err = proc.communicate(timeout=60)
    assert proc.returncode == 0, err[-3000:]
    ready = next(m for m in messages if "READY=1" in m)
    status = [l for l in ready.splitlines() if l.startswith("STATUS=")]
    assert status and "capturing MongoDB traffic on capture file" in status[0], ready


@pytest.mark.skipif(not IS_ROOT, reason="live capture needs root")
@pytest.mark.skipif(not fault_hooks_built(), reason="the short minute is only in test builds")
def test_a_quiet_capture_warns_and_the_periodic_line_shows_the_figures(tmp_path):
    env = base_env()
    env["QV_TEST_HEALTH_MINUTE_S"] = "1"
    proc = subprocess.Popen(
        [BINARY, "--host-id=7", "--api-token=t", "--binding=127.0.0.1:1", "--capture-device=lo",
         "--log-type=stderr", f"--lock-dir={tmp_path}", "--fetch-config=false", "--dry-run"],
        env=env, stderr=subprocess.PIPE, text=True)
    seen = ""
    try:
        deadline = time.time() + 40
        while time.time() < deadline and not ("working: " in seen and "no packet" in seen):
            line = proc.stderr.readline()
            if not line:
                break
            seen += line
    finally:
        proc.send_signal(signal.SIGTERM)
        _, rest = proc.communicate(timeout=30)
        seen += rest
    quiet = [l for l in seen.splitlines() if "no packet captured in the past 5 minutes" in l]
    assert len(quiet) == 1, seen[-3000:]
    assert "lo" in quiet[0] and "127.0.0.1:1" in quiet[0] and "tcpdump -n -c 10 -i lo" in quiet[0]
    working = [l for l in seen.splitlines() if "working: packets=" in l]
    assert working and "queries=0" in working[0] and "API check-in off (dry run)" in working[0]


def unit():
    parser = configparser.ConfigParser(strict=False, interpolation=None)
    parser.optionxform = str
    parser.read(UNIT)
    return parser


def test_the_unit_restarts_every_end_but_configuration_errors():
    service = unit()["Service"]
    assert service["Type"] == "notify"
    assert service["WatchdogSec"]
    assert service["Restart"] == "always"
    prevented = set(service["RestartPreventExitStatus"].split())
    # Configuration exits stay down; the ends that expect a new start do not.
    assert prevented == {"1", "3", "4", "5", "9"}
    for restart_me in ("0", "2", "6", "125"):
        assert restart_me not in prevented


@pytest.mark.skipif(not shutil.which("systemd-analyze"), reason="systemd-analyze not installed")
def test_systemd_accepts_the_unit(tmp_path):
    root = tmp_path / "root"
    units = root / "usr/lib/systemd/system"
    units.mkdir(parents=True)
    shutil.copy(UNIT, units)
    for f in os.listdir("/lib/systemd/system"):
        if f.endswith((".target", ".slice")):
            shutil.copy(os.path.join("/lib/systemd/system", f), units)
    for prog in ("usr/sbin/qv-docdb-query", "bin/kill"):
        (root / prog).parent.mkdir(parents=True, exist_ok=True)
        shutil.copy(shutil.which("kill"), root / prog)
    r = subprocess.run(["systemd-analyze", "verify", "--man=no", f"--root={root}",
                        "/usr/lib/systemd/system/qv-docdb-query.service"],
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 0 and r.stdout + r.stderr == "", r.stdout + r.stderr
