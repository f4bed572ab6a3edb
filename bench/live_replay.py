#!/usr/bin/python3
"""Live capture at the rate the kernel delivers: inside a private network namespace,
tcpreplay sends the long throughput capture (see whole_agent.py) at top speed through the
loopback device while the agent captures there and sends to an aggregator stand-in.
Prints the replay rate, the kernel's drops, the queries counted at the aggregator against
the queries in the capture, and the agent's CPU per 10 000 operations per second as a
fraction of one core. Skips itself when no namespace can be made (needs root).
"""
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(__file__))
import child_usage  # noqa: E402
import whole_agent  # noqa: E402  (the capture and the paths)

QUERIES_PER_COPY = 2005  # the query events one copy of the fixture makes


def inside():
    """The bench proper, already inside its own network namespace."""
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    capture = whole_agent.ensure_capture()
    work = tempfile.mkdtemp(prefix="qv-replay-")
    ready, metrics = os.path.join(work, "addr"), os.path.join(work, "metrics.jsonl")
    sink = subprocess.Popen(["/usr/bin/python3", whole_agent.AGGSINK, "--udp", "127.0.0.1:0",
                             "--ready-file", ready, "--out", metrics, "--timeout", "300"],
                            stderr=subprocess.DEVNULL)
    agent = None
    try:
        for _ in range(200):
            if os.path.exists(ready) and open(ready).read().strip():
                break
            time.sleep(0.05)
        agent = subprocess.Popen(
            [whole_agent.AGENT, "--host-id=32", "--api-token=t", "--capture-device=lo",
             f"--binding={whole_agent.server()['bind']}", "--log-type=stderr",
             f"--lock-dir={work}", "--fetch-config=false", "--api-uri=http://127.0.0.1:9",
             f"--aggr-uri={open(ready).read().strip()}"],
            env=whole_agent.ENV, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        capturing = threading.Event()
        log_tail = []

        def read_log():
            for line in agent.stderr:
                log_tail.append(line)
                del log_tail[:-50]
                if "capturing MongoDB traffic on" in line:
                    capturing.set()

        threading.Thread(target=read_log, daemon=True).start()
        if not capturing.wait(30):
            print("live_replay: the agent did not start capturing:\n" + "".join(log_tail))
            return 1
        time.sleep(1)
        cpu0 = child_usage.cpu_seconds(agent.pid)
        t0 = time.time()
        replay = subprocess.run(["tcpreplay", "-i", "lo", "--topspeed", capture],
                                capture_output=True, text=True, timeout=300)
        elapsed = time.time() - t0
        if replay.returncode != 0:
            print("live_replay: tcpreplay failed: " + replay.stderr[-2000:])
            return 1
        time.sleep(2)  # what the kernel still buffers is read and decoded
        cpu = child_usage.cpu_seconds(agent.pid) - cpu0
        agent.send_signal(signal.SIGTERM)
        agent.wait(timeout=30)
        time.sleep(1)
    finally:
        if agent and agent.poll() is None:
            agent.kill()
            agent.wait()
        sink.terminate()
        sink.wait(timeout=10)
    counted, dropped = 0, 0
    with open(metrics) as f:
        for line in f:
            m = json.loads(line)
            if not isinstance(m["value"], (int, float)):
                continue
            if m["name"] == "host.totals.queries.tput":
                counted += m["value"]
            elif m["name"].endswith(".packets_dropped.tput") or \
                    m["name"].endswith(".packets_ifdropped.tput"):
                dropped += m["value"]
    shutil.rmtree(work, ignore_errors=True)
    queries = QUERIES_PER_COPY * whole_agent.COPIES
    rate = queries / elapsed
    per10k = cpu / queries * 10000
    print(f"live_replay: {queries} queries replayed in {elapsed:.2f} s = {rate:.0f} ops/s; "
          f"kernel drops {int(dropped)}; queries counted at the aggregator {int(counted)} of "
          f"{queries}; agent CPU {cpu:.2f} s = {per10k * 100:.2f}% of a core per 10 000 ops/s "
          f"(target <= 2%)")
    return 0


def main():
    if "--inside" in sys.argv:
        return inside()
    for exe in (whole_agent.AGENT, shutil.which("tcpreplay"), shutil.which("unshare")):
        if not exe or not os.path.exists(exe):
            print(f"live_replay: skipped ({exe or 'tcpreplay'} missing)")
            return 0
    if os.geteuid() != 0 or subprocess.run(["unshare", "--net", "true"],
                                           stderr=subprocess.DEVNULL).returncode != 0:
        print("live_replay: skipped (cannot create a network namespace)")
        return 0
    load = os.getloadavg()
    print(f"live_replay: load average {load[0]:.2f} {load[1]:.2f} {load[2]:.2f} on "
          f"{os.cpu_count()} cores")
    return subprocess.run(["unshare", "--net", sys.executable, os.path.abspath(__file__),
                           "--inside"]).returncode


if __name__ == "__main__":
    sys.exit(main())
