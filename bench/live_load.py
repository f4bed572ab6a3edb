#!/usr/bin/python3
"""Live capture cost: the agent watches the mock server on the loopback device while a real
pymongo client drives it as fast as it sustains for a bounded time; prints the operation
rate and the agent's CPU use as a fraction of one core. Needs root (live capture)."""
import os
import signal
import subprocess
import sys
import tempfile
import time

import pymongo

import child_usage  # the child runs measured (bench/)

SRC = os.path.join(os.path.dirname(__file__), "..")
AGENT = os.path.join(SRC, "build", "release", "qv-docdb-query")
SECONDS = float(os.environ.get("LIVE_SECONDS", "30"))
MAX_OPS = 2_000_000


def main():
    if os.geteuid() != 0:
        print("live_load: skipped (needs root for live capture)")
        return 0
    work = tempfile.mkdtemp()
    port_file = os.path.join(work, "port")
    mock = subprocess.Popen([sys.executable, os.path.join(SRC, "tools/mockmongod/mockmongod.py"),
                             "--port", "0", "--port-file", port_file,
                             "--timeout", str(int(SECONDS) + 60)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    agent = None
    try:
        while not (os.path.exists(port_file) and open(port_file).read().strip()):
            time.sleep(0.05)
        port = int(open(port_file).read())
        agent = subprocess.Popen([AGENT, "--host-id=1", "--api-token=t",
                                  f"--binding=127.0.0.1:{port}", "--capture-device=lo",
                                  "--log-type=stderr", f"--lock-dir={work}",
                                  "--fetch-config=false", "--dry-run"],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(2)
        client = pymongo.MongoClient("127.0.0.1", port)
        coll = client.bench.items
        coll.insert_one({"_id": -1})
        cpu0, t0, ops = child_usage.cpu_seconds(agent.pid), time.time(), 0
        while time.time() - t0 < SECONDS and ops < MAX_OPS:
            coll.find_one({"_id": ops % 100})
            ops += 1
        elapsed = time.time() - t0
        cpu = child_usage.cpu_seconds(agent.pid) - cpu0
        client.close()
        print(f"live_load: {ops} operations in {elapsed:.1f} s = {ops / elapsed:.0f} ops/s; "
              f"agent CPU {cpu:.2f} s = {cpu / elapsed:.3f} of one core")
    finally:
        if agent:
            agent.send_signal(signal.SIGTERM)
            agent.wait(timeout=20)
        mock.terminate()
        mock.wait(timeout=10)
    return 0


if __name__ == "__main__":
    sys.exit(main())
