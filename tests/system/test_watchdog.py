"""The network watchdog, in private network namespaces: the agent captures on one end of a
veth pair whose address the test changes or removes, or where traffic stops. Test builds
shorten the watchdog's minute through QV_TEST_WATCHDOG_MINUTE_MS."""

import os
import re
import subprocess
import time
import uuid

import pytest

from test_agent import BINARY, base_env, fault_hooks_built, start_mock
from apisim_run import ApiSim

MINUTE_MS = 300
SERVER = "10.201.0.1"
CLIENT = "10.201.0.2"

pytestmark = [
    pytest.mark.skipif(os.geteuid() != 0, reason="network namespaces need root"),
    pytest.mark.skipif(not fault_hooks_built(), reason="the short minute is only in test builds"),
]


def ip(*args):
    subprocess.run(["ip", *args], check=True, capture_output=True, timeout=20)


@pytest.fixture
def netns():
    """Two namespaces joined by a veth pair: the server's end "qva" and the client's end."""
    tag = uuid.uuid4().hex[:8]
    server, client = f"qvwd-s-{tag}", f"qvwd-c-{tag}"
    try:
        ip("netns", "add", server)
        ip("netns", "add", client)
    except (subprocess.CalledProcessError, FileNotFoundError) as e:
        pytest.skip(f"cannot create network namespaces: {e}")
    try:
        ip("link", "add", "qva", "netns", server, "type", "veth", "peer", "name", "qvb", "netns",
           client)
        ip("-n", server, "addr", "add", f"{SERVER}/24", "dev", "qva")
        ip("-n", client, "addr", "add", f"{CLIENT}/24", "dev", "qvb")
        for ns, dev in ((server, "qva"), (client, "qvb"), (server, "lo"), (client, "lo")):
            ip("-n", ns, "link", "set", dev, "up")
        yield server, client
    finally:
        subprocess.run(["ip", "netns", "del", server], capture_output=True)
        subprocess.run(["ip", "netns", "del", client], capture_output=True)


class Agent:
    def __init__(self, ns, port, tmp_path, extra=(), dry_run=True):
        env = base_env()
        env["QV_TEST_WATCHDOG_MINUTE_MS"] = str(MINUTE_MS)
        self.proc = subprocess.Popen(
            ["ip", "netns", "exec", ns, BINARY, "--host-id=31", "--api-token=t",
             f"--binding=0.0.0.0:{port}", "--capture-device=qva", "--log-type=stderr",
             "--log-level=6", f"--lock-dir={tmp_path}", "--fetch-config=false",
             *(["--dry-run"] if dry_run else []), *extra],
            env=env, stderr=subprocess.PIPE, text=True)
        self.seen = ""

    def wait_for(self, text, seconds):
        deadline = time.time() + seconds
        while time.time() < deadline:
            line = self.proc.stderr.readline()
            if not line:
                break
            self.seen += line
            if text in line:
                return True
        return False

    def finish(self, seconds):
        try:
            _, rest = self.proc.communicate(timeout=seconds)
            self.seen += rest
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait()
        return self.proc.returncode


def started(agent):
    ok = agent.wait_for("Network watchdog started", 30)
    assert ok, agent.seen
    return agent


def test_an_added_address_changes_the_bindings_and_the_agent_exits_0(netns, tmp_path):
    server, _ = netns
    agent = started(Agent(server, 27017, tmp_path))
    t0 = time.time()
    ip("-n", server, "addr", "add", "10.201.0.3/24", "dev", "qva")
    code = agent.finish(40)
    assert code == 0, agent.seen[-3000:]
    assert ("Bindings ([qva]/0.0.0.0:27017/false) changed from {qva-10.201.0.1:27017-} to "
            "{qva-10.201.0.1:27017-10.201.0.3:27017-}") in agent.seen
    assert time.time() - t0 < 30


def test_a_removed_address_is_unresolvable_on_the_fifteenth_check(netns, tmp_path):
    server, _ = netns
    agent = started(Agent(server, 27017, tmp_path))
    ip("-n", server, "addr", "flush", "dev", "qva")
    code = agent.finish(60)
    assert code == 0, agent.seen[-3000:]
    assert ("Bindings ([qva]/0.0.0.0:27017/false) changed from {qva-10.201.0.1:27017-} to "
            "{unresolvable}") in agent.seen
    # Fourteen quiet minutes come first: the inactivity count shows them.
    quiet = [int(n) for n in re.findall(r"inactivityMinutes = (\d+)", agent.seen)]
    assert quiet and max(quiet) >= 14, quiet


def test_when_traffic_stops_the_agent_exits_after_61_quiet_minutes(netns, tmp_path):
    pytest.importorskip("pymongo")
    server, client = netns
    mock, port = start_mock(tmp_path, "--host", SERVER, prefix=("ip", "netns", "exec", server),
                            timeout=120)
    agent = api = None
    try:
        api = ApiSim(tmp_path, prefix=("ip", "netns", "exec", server))
        agent = started(Agent(server, port, tmp_path, dry_run=False,
                              extra=(f"--api-uri={api.uri}", "--aggr-uri=127.0.0.1:9")))
        # Traffic in both directions for a few of the watchdog's minutes, then none.
        driver = (
            "import pymongo, time\n"
            f"c = pymongo.MongoClient('{SERVER}', {port}, serverSelectionTimeoutMS=5000)\n"
            "end = time.time() + 2\n"
            "i = 0\n"
            "while time.time() < end and i < 2000:\n"
            "    c.wd.items.find_one({'_id': i}); i += 1; time.sleep(0.01)\n"
            "c.close()\n")
        subprocess.run(["ip", "netns", "exec", client, "/usr/bin/python3", "-c", driver],
                       check=True, timeout=30, capture_output=True)
        stopped = len(agent.seen)
        code = agent.finish(90)
        assert code == 0, agent.seen[-3000:]
        after = agent.seen[stopped:]
        assert "No sniffer activity in 61 minutes, forcing agent exit" in after
        assert "qv-docdb-query has not sniffed traffic for the past 61 minutes; restarting" in after
        # The count started only when traffic stopped.
        assert "inactivityMinutes = 60" in after
        events = [c["body"] for c in api.calls() if c["path"] == "/v2/events"]
        assert any(e.get("type") == "No TCP Captured" and e.get("level") == "info" and
                   e.get("message") == "qv-docdb-query has not sniffed traffic for the past 61 "
                   "minutes; restarting" for e in events), events
    finally:
        if agent and agent.proc.poll() is None:
            agent.proc.kill()
        if api:
            api.stop()
        mock.terminate()
        mock.wait(timeout=10)
