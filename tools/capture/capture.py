#!/usr/bin/python3
"""Record the capture fixtures: for each scenario start the mock server on
loopback, start tcpdump on its port, run a real driver against it, stop
everything and write NAME.pcap plus NAME.truth.json (what the server saw).

Usage: capture.py --out DIR [--only NAME ...] [--list]
Needs root (tcpdump on lo). make_fixtures.sh runs it inside a private
network namespace whose loopback has an Ethernet-sized MTU.
"""

import argparse
import collections
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

import tshark_count

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
MOCK = os.path.join(ROOT, "tools", "mockmongod", "mockmongod.py")
SCENARIOS_PY = os.path.join(HERE, "scenarios.py")
NODE_DIR = os.path.join(HERE, "node")
PYTHON = "/usr/bin/python3"

USER = "qvtest"
PASSWORD = "qvtest-password"  # test credential of the auth fixture only
SLOW_MS = 250

START_TIMEOUT = 15  # seconds to wait for the server or tcpdump to be ready
CLIENT_TIMEOUT = 180  # seconds a scenario may take


def py(*args):
    return [PYTHON, SCENARIOS_PY, *args]


# name, description, client command (host and port are appended), server options, expected rejects
SCENARIOS = [
    ("crud_pymongo", "basic CRUD with pymongo over OP_MSG: large inserts spanning many segments, "
     "finds with comment and $comment \"app=web user=bob\", updates, upsert, findAndModify, count, "
     "distinct, aggregate, deletes, createIndexes, listCollections, an unacknowledged (moreToCome) "
     "insert, drop", py("crud"), [], 0),
    ("crud_node", "the same CRUD mix with the Node.js driver (plus a multi-batch find)",
     ["node", os.path.join(NODE_DIR, "crud.js")], [], 0),
    ("compress_zlib", "pymongo with zlib compression: OP_COMPRESSED requests and replies",
     py("compress", "--compressor", "zlib"), [], 0),
    ("compress_snappy", "pymongo with snappy compression", py("compress", "--compressor", "snappy"), [], 0),
    ("compress_zstd", "pymongo with zstd compression", py("compress", "--compressor", "zstd"), [], 0),
    ("auth_scram", "SCRAM-SHA-256 login (saslStart, saslContinue) then CRUD; a second login with a "
     "wrong password fails with code 18",
     py("auth", "--user", USER, "--password", PASSWORD),
     ["--auth", "--no-speculative-auth", "--user", USER, "--password-env", "QV_MOCK_PASSWORD"], 0),
    ("auth_speculative", "SCRAM-SHA-256 logins as with MongoDB 4.4 and later: the first step inside the "
     "handshake (speculativeAuthenticate), then saslContinue; a duplicate-key insert (11000) as the "
     "logged-in user; a second login with a wrong password fails with code 18",
     py("auth_speculative", "--user", USER, "--password", PASSWORD),
     ["--auth", "--user", USER, "--password-env", "QV_MOCK_PASSWORD"], 0),
    ("cursors_multibatch", "finds and an aggregate read in several batches (getMore), and a cursor "
     "closed early (killCursors)", py("cursors"), [], 0),
    ("errors_slow", "commands on \"fail\" answered ok:0 code 2, duplicate _id in \"dup\" (write error "
     "11000), an unknown command (59), and commands on \"slow\" delayed %d ms" % SLOW_MS,
     py("errors", "--slow-ms", str(SLOW_MS)), [], 0),
    ("legacy_pymongo", "pymongo against wire version 3: commands as OP_QUERY on $cmd with OP_REPLY, "
     "reads with OP_QUERY, OP_GET_MORE and OP_KILL_CURSORS", py("legacy"), ["--max-wire-version", "3"], 0),
    ("legacy_opcodes", "raw-socket client: OP_INSERT, OP_UPDATE, OP_DELETE each followed by "
     "getlasterror (one duplicate key, 11000), OP_QUERY cursor with OP_GET_MORE, OP_KILL_CURSORS, "
     "CursorNotFound and QueryFailure replies", py("legacy_raw"), ["--max-wire-version", "3"], 0),
    ("concurrent_50", "50 connections of one pymongo pool working at the same time",
     py("concurrent", "--connections", "50"), [], 0),
    ("throughput_2000", "one connection doing 2000 small finds", py("throughput", "--count", "2000"), [], 0),
    ("non_mongo", "an HTTP GET and a TLS ClientHello sent to the database port (the server drops "
     "both connections), then a normal pymongo ping and find", py("non_mongo"), [], 2),
    ("bytewise", "a pymongo-encoded find written one byte per TCP segment", py("bytewise"), [], 0),
    ("ipv6_pymongo", "a CRUD mix with pymongo over IPv6 loopback [::1]", py("crud_small"), ["--host", "::1"], 0),
]


class Failure(Exception):
    pass


class Terminated(BaseException):
    """Raised from the SIGTERM handler so that cleanup code runs."""


def log(text):
    print("capture: " + text, file=sys.stderr, flush=True)


class Processes:
    """Every child started here; stop_all() ends whichever still run."""

    def __init__(self):
        self.children = []

    def start(self, argv, **kwargs):
        proc = subprocess.Popen(argv, **kwargs)
        self.children.append(proc)
        return proc

    @staticmethod
    def stop(proc, sig=signal.SIGTERM, wait=10):
        if proc.poll() is None:
            proc.send_signal(sig)
            try:
                proc.wait(wait)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()

    def stop_all(self):
        for proc in reversed(self.children):
            self.stop(proc)
        self.children = []


def wait_for_file(path, proc, what):
    deadline = time.monotonic() + START_TIMEOUT
    while time.monotonic() < deadline:
        if os.path.exists(path):
            return
        if proc.poll() is not None:
            raise Failure("%s exited with status %d before it was ready" % (what, proc.returncode))
        time.sleep(0.05)
    raise Failure("%s was not ready within %ds" % (what, START_TIMEOUT))


def start_tcpdump(procs, port, pcap_path):
    # --immediate-mode: without it libpcap hands packets over in blocks, and
    # the packets of the last unfinished block are lost when tcpdump stops.
    # In that mode every ring slot is snaplen bytes, so keep the snaplen at
    # the largest IP packet and the buffer large, or bursts are dropped.
    proc = procs.start(["tcpdump", "-i", "lo", "--immediate-mode", "-U", "-n", "-Z", "root", "-s", "65535",
                        "-B", "32768", "-w", pcap_path, "tcp port %d" % port],
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    ready = threading.Event()
    lines = []

    def read_stderr():
        for line in proc.stderr:
            lines.append(line.rstrip())
            if "listening on" in line:
                ready.set()

    reader = threading.Thread(target=read_stderr, daemon=True)
    reader.start()
    if not ready.wait(START_TIMEOUT):
        raise Failure("tcpdump did not start listening: %s" % " / ".join(lines))
    return proc, reader, lines


def summarize(events_path):
    """Turn the server's event log into the truth file's fields."""
    messages = collections.Counter()
    by_dir = {"request": collections.Counter(), "reply": collections.Counter()}
    inner = collections.Counter()
    ops, rejects, conns = [], [], set()
    with open(events_path, encoding="utf-8") as f:
        for line in f:
            ev = json.loads(line)
            kind = ev.pop("ev")
            if kind == "msg":
                messages[ev["opcode"]] += 1
                by_dir[ev["dir"]][ev["opcode"]] += 1
                if ev.get("inner"):
                    inner[ev["inner"]] += 1
            elif kind == "op":
                ops.append(ev)
            elif kind == "reject":
                rejects.append(ev)
            elif kind == "open":
                conns.add(ev["conn"])
    return {
        "connections": len(conns),
        "messages": dict(sorted(messages.items())),
        "messages_by_direction": {k: dict(sorted(v.items())) for k, v in by_dir.items()},
        "compressed_inner": dict(sorted(inner.items())),
        "rejected": rejects,
        "operations": ops,
    }


def truth_text(truth):
    """Indented JSON with one line per operation, so long runs stay small
    and diffs of regenerated fixtures stay readable."""
    def lines(key):
        items = [json.dumps(item, sort_keys=False) for item in truth[key]]
        return "[\n  " + ",\n  ".join(items) + "\n ]" if items else "[]"

    head = {k: v for k, v in truth.items() if k not in ("operations", "rejected")}
    text = json.dumps(head, indent=1)[:-2]
    return text + ',\n "rejected": %s,\n "operations": %s\n}\n' % (lines("rejected"), lines("operations"))


def mtu_of_lo():
    # Ask the kernel through ip(8): /sys shows the namespace it was mounted in.
    try:
        out = subprocess.run(["ip", "-j", "link", "show", "lo"], capture_output=True, text=True, timeout=10)
        return json.loads(out.stdout)[0]["mtu"]
    except (OSError, ValueError, KeyError, IndexError, subprocess.TimeoutExpired):
        return None


def client_version(argv):
    if argv[0] == "node":
        with open(os.path.join(NODE_DIR, "node_modules", "mongodb", "package.json")) as f:
            return "mongodb (Node.js driver) %s" % json.load(f)["version"]
    import pymongo
    return "pymongo %s" % pymongo.version


def bind_string(host, port):
    """The binding as the agent takes it: dotted IPv4 or bracketed IPv6, ":" and the port."""
    return ("[%s]:%d" if ":" in host else "%s:%d") % (host, port)


def option(args, name, default):
    return args[args.index(name) + 1] if name in args else default


def run_scenario(name, desc, client_argv, server_args, expected_rejects, out_dir, procs):
    host = option(server_args, "--host", "127.0.0.1")
    work = tempfile.mkdtemp(prefix="qv-capture-%s-" % name)
    try:
        port_file = os.path.join(work, "port")
        events = os.path.join(work, "events.jsonl")
        pcap = os.path.join(work, name + ".pcap")
        env = dict(os.environ)
        mock = procs.start([PYTHON, MOCK, "--port", "0", "--port-file", port_file, "--event-log", events,
                            "--slow-ms", str(SLOW_MS), "--timeout", str(CLIENT_TIMEOUT + 60), *server_args],
                           env=dict(env, QV_MOCK_PASSWORD=PASSWORD) if "--auth" in server_args else env,
                           stdout=subprocess.DEVNULL)
        wait_for_file(port_file, mock, "mockmongod")
        with open(port_file) as f:
            port = int(f.read())
        tcpdump, reader, tcpdump_lines = start_tcpdump(procs, port, pcap)

        argv = client_argv + ([host, str(port)] if client_argv[0] == "node" else ["--host", host, "--port", str(port)])
        started = time.monotonic()
        try:
            result = subprocess.run(argv, timeout=CLIENT_TIMEOUT, cwd=ROOT)
        except subprocess.TimeoutExpired:
            raise Failure("scenario %s did not finish within %ds" % (name, CLIENT_TIMEOUT))
        if result.returncode != 0:
            raise Failure("scenario %s client failed with status %d" % (name, result.returncode))
        elapsed = time.monotonic() - started

        time.sleep(0.3)  # let the last FIN/ACK segments reach the capture
        Processes.stop(mock, signal.SIGINT)
        time.sleep(0.5)
        Processes.stop(tcpdump, signal.SIGINT)  # SIGINT makes tcpdump flush and close the file
        reader.join(5)
        if mock.returncode != 0:
            raise Failure("mockmongod exited with status %d" % mock.returncode)

        truth = {
            "name": name,
            "description": desc,
            "client": client_version(client_argv),
            "server": {"address": host, "port": port, "bind": bind_string(host, port),
                       "max_wire_version": int(option(server_args, "--max-wire-version", 17)),
                       "auth": "--auth" in server_args, "slow_ms": SLOW_MS},
            "capture": {"interface": "lo", "mtu": mtu_of_lo(), "tcpdump": tcpdump_lines[-3:],
                        "seconds": round(elapsed, 2)},
        }
        truth.update(summarize(events))
        if len(truth["rejected"]) != expected_rejects:
            raise Failure("scenario %s: server dropped %d connections, expected %d: %s" % (
                name, len(truth["rejected"]), expected_rejects, truth["rejected"]))
        dropped = [line for line in tcpdump_lines if "dropped by kernel" in line and not line.startswith("0 ")]
        if dropped:
            raise Failure("tcpdump lost packets: %s" % dropped)
        seen = tshark_count.opcode_counts(pcap, port)
        if seen != (truth["messages"], truth["compressed_inner"]):
            raise Failure("scenario %s: tshark decodes %s in the capture, the server exchanged %s" % (
                name, seen, (truth["messages"], truth["compressed_inner"])))
        shutil.copyfile(pcap, os.path.join(out_dir, name + ".pcap"))
        with open(os.path.join(out_dir, name + ".truth.json"), "w", encoding="utf-8") as f:
            f.write(truth_text(truth))
        log("%s: %d operations, messages %s" % (name, len(truth["operations"]), truth["messages"]))
    finally:
        procs.stop_all()
        shutil.rmtree(work, ignore_errors=True)


def write_readme(out_dir):
    lines = [
        "# Capture fixtures",
        "",
        "Real driver traffic against the mock server (`tools/mockmongod`), recorded with tcpdump on",
        "loopback by `make fixtures` (`tools/capture/make_fixtures.sh`). Do not edit by hand: regenerate.",
        "",
        "Each `NAME.pcap` has a `NAME.truth.json` written from what the server saw during the same run:",
        "",
        "- `server`: address and port the server listened on, `bind` the same as a binding string",
        "  (\"127.0.0.1:PORT\", \"[::1]:PORT\"), wire version, authentication, delay of the \"slow\" collection;",
        "- `messages`: wire messages per opcode, both directions (`messages_by_direction` splits them;",
        "  `compressed_inner` counts the opcodes inside OP_COMPRESSED);",
        "- `operations`: every request in arrival order: `conn` (client address), `request_id`, `opcode`,",
        "  `compressor`, `command`, `db`, `collection`, `error_code` (0 = none), `write_error_codes`,",
        "  `delay_ms` (injected delay), `replied` (false for fire-and-forget messages);",
        "- `rejected`: connections the server dropped because their bytes were not MongoDB messages.",
        "",
        "Captures run in a private network namespace whose loopback has an MTU of 1500, so large",
        "messages span many segments as on Ethernet (`capture.mtu`).",
        "",
        "| Fixture | Contents |",
        "|---|---|",
    ]
    for name, desc, *_ in SCENARIOS:
        lines.append("| `%s` | %s |" % (name, desc))
    with open(os.path.join(out_dir, "README.md"), "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--out", default=os.path.join(ROOT, "tests", "fixtures"))
    p.add_argument("--only", nargs="*", help="scenario names (default: all)")
    p.add_argument("--list", action="store_true", help="list the scenarios and exit")
    args = p.parse_args()
    if args.list:
        for name, desc, *_ in SCENARIOS:
            print("%-20s %s" % (name, desc))
        return 0
    unknown = set(args.only or []) - {s[0] for s in SCENARIOS}
    if unknown:
        log("unknown scenarios: %s" % ", ".join(sorted(unknown)))
        return 2
    os.makedirs(args.out, exist_ok=True)

    def on_term(signum, frame):
        raise Terminated()

    signal.signal(signal.SIGTERM, on_term)
    procs = Processes()
    try:
        for name, desc, client_argv, server_args, rejects in SCENARIOS:
            if args.only and name not in args.only:
                continue
            run_scenario(name, desc, client_argv, server_args, rejects, args.out, procs)
        write_readme(args.out)
    except Failure as exc:
        log("FAILED: %s" % exc)
        return 1
    except (Terminated, KeyboardInterrupt):
        log("interrupted")
        return 130
    finally:
        procs.stop_all()
    return 0


if __name__ == "__main__":
    sys.exit(main())
