#!/usr/bin/python3
"""Memory floods: hostile captures and the agent's peak resident memory on them.

  bench/gen_floods.py generate --out build/release/floods      # writes the captures
  bench/gen_floods.py measure --build build/release --out build/release/floods \
      --max-conn 500,2000 --modes sync,async

Captures (classic pcap, Ethernet/IPv4, server 10.0.0.5:27017):
  partial48   200 000 connections, each one segment of a message that declares 48 MB
  partial16   6 000 connections, each 8 segments of 4 000 bytes of a message that declares
              16 MiB (a size the decoder accepts, so every tracked connection keeps what it
              sent: 32 KB each)
  pending780  48 connections, each 250 segments of 65 000 bytes (16.25 MB) of a message that
              declares 16 MiB: 780 MB of pending data, above the 512 MB cap on buffered
              stream data, which must give back what it drops
  pending1300 the same with 80 connections: 1.3 GB of pending data
  edge-under  one connection streaming a message whose body is exactly the largest allowed
              (16 MiB), in 65 000-byte segments, and its reply
  edge-over   the same with a body one byte over the limit
  nested      3 000 connections, each a command whose filter is nested 10 000 levels deep
              (80 KB; a connection keeps its request until the reply comes)
  synflood    1 000 000 SYNs, each from another client endpoint

`measure` runs the release agent on each capture (--dump-file, --dry-run) once per
capture mode and max-conn value under /usr/bin/time and prints the peak resident set
size and the wall time. What the agent holds must follow max-conn and the per-connection
limits, not the size of the capture.
"""

import argparse
import os
import struct
import sys
import tempfile
import time

import child_usage  # the child runs measured (bench/)

SERVER_IP = 0x0A000005
SERVER_PORT = 27017
MAX_BODY = 16 * 1024 * 1024
OP_MSG = 2013
SEGMENT = 65000  # the largest segment that fits an IPv4 packet, as segmentation offload gives
ACK, PSH, SYN = 0x10, 0x08, 0x02


class PcapWriter:
    """Writes frames to a classic capture file; bounded by `limit` bytes."""

    def __init__(self, path, limit):
        self.f = open(path, "wb", buffering=1 << 20)
        self.f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 262144, 1))
        self.size, self.limit, self.t = 24, limit, 1_700_000_000.0

    def tcp(self, src, sport, dst, dport, seq, ack, flags, payload=b""):
        ip = struct.pack(">BBHHHBBHII", 0x45, 0, 40 + len(payload), 0, 0x4000, 64, 6, 0, src, dst)
        tcp = struct.pack(">HHIIBBHHH", sport, dport, seq & 0xFFFFFFFF, ack & 0xFFFFFFFF, 5 << 4,
                          flags, 65535, 0, 0)
        frame = b"\x02\x00\x00\x00\x00\x02\x02\x00\x00\x00\x00\x01\x08\x00" + ip + tcp + payload
        self.size += 16 + len(frame)
        if self.size > self.limit:
            raise SystemExit(f"capture would pass its size bound of {self.limit} bytes")
        self.t += 0.00001
        sec = int(self.t)
        self.f.write(struct.pack("<IIII", sec, int((self.t - sec) * 1e6), len(frame), len(frame)))
        self.f.write(frame)

    def close(self):
        self.f.close()


def client(i):
    """A distinct client endpoint for every index below 16 million."""
    return 0x0B000000 + i, 1024 + i % 60000


def bson_str(name, value):
    v = value.encode() + b"\x00"
    return b"\x02" + name.encode() + b"\x00" + struct.pack("<i", len(v)) + v


def op_msg(doc, declared=None, request_id=1, response_to=0):
    body = struct.pack("<I", 0) + b"\x00" + doc
    length = declared if declared is not None else 16 + len(body)
    return struct.pack("<iiii", length, request_id, response_to, OP_MSG) + body


def doc_of(elements):
    return struct.pack("<i", 4 + len(elements) + 1) + elements + b"\x00"


def stream(w, src, sport, seq, ack, data, to_server=True):
    """Sends `data` in segments; returns the next sequence number."""
    for off in range(0, len(data), SEGMENT):
        part = data[off:off + SEGMENT]
        if to_server:
            w.tcp(src, sport, SERVER_IP, SERVER_PORT, seq, ack, ACK | PSH, part)
        else:
            w.tcp(SERVER_IP, SERVER_PORT, src, sport, seq, ack, ACK | PSH, part)
        seq += len(part)
    return seq


def gen_partial(path, conns, declared, segments, seg_len, limit=400 << 20):
    """Every connection sends the start of a message declaring `declared` bytes, in
    `segments` segments of `seg_len` bytes, and never the rest."""
    w = PcapWriter(path, limit)
    head = op_msg(doc_of(bson_str("insert", "c")), declared=declared)
    first = head + b"x" * max(0, seg_len - len(head))
    rest = b"x" * seg_len
    for i in range(conns):
        ip, port = client(i)
        seq = 1000
        for s in range(segments):
            payload = first if s == 0 else rest
            w.tcp(ip, port, SERVER_IP, SERVER_PORT, seq, 5000, ACK | PSH, payload)
            seq += len(payload)
    w.close()


def big_message(body_len):
    """A valid insert whose OP_MSG body is `body_len` bytes (flag bits, kind, document)."""
    fixed = bson_str("insert", "c") + bson_str("$db", "d")
    # document = 4 + fixed + (1 + "pad\0" + 4 + 1 + n) + 1; body = 5 + document
    n = body_len - 5 - (4 + len(fixed) + 1 + 4 + 4 + 1 + 1)
    pad = b"\x05pad\x00" + struct.pack("<i", n) + b"\x00" + b"p" * n
    return op_msg(doc_of(fixed + pad))


def gen_edge(path, body_len):
    w = PcapWriter(path, 40 << 20)
    ip, port = client(1)
    w.tcp(ip, port, SERVER_IP, SERVER_PORT, 999, 0, SYN)
    w.tcp(SERVER_IP, SERVER_PORT, ip, port, 4999, 1000, SYN | ACK)
    seq = stream(w, ip, port, 1000, 5000, big_message(body_len))
    reply = op_msg(doc_of(b"\x01ok\x00" + struct.pack("<d", 1.0)), response_to=1)
    stream(w, ip, port, 5000, seq, reply, to_server=False)
    w.close()


def nested_doc(depth):
    """{"find": "c", "filter": {"a": {"a": … {}}}, "$db": "d"} with `depth` levels."""
    lengths = [5 + 8 * k for k in range(depth + 1)]  # a level holds "\x03a\x00" + the next
    prefix = b"".join(struct.pack("<i", lengths[k]) + b"\x03a\x00" for k in range(depth, 0, -1))
    nested = prefix + b"\x05\x00\x00\x00\x00" + b"\x00" * depth
    return doc_of(bson_str("find", "c") + b"\x03filter\x00" + nested + bson_str("$db", "d"))


def gen_nested(path, conns, depth):
    w = PcapWriter(path, 300 << 20)
    msg = op_msg(nested_doc(depth))
    for i in range(conns):
        ip, port = client(i)
        stream(w, ip, port, 1000, 5000, msg)
    w.close()


def gen_synflood(path, conns):
    w = PcapWriter(path, 100 << 20)
    for i in range(conns):
        ip, port = client(i)
        w.tcp(ip, port, SERVER_IP, SERVER_PORT, i * 7919, 0, SYN)
    w.close()


FLOODS = {
    "partial48": lambda p: gen_partial(p, 200_000, 48_000_000, 1, 512),
    "partial16": lambda p: gen_partial(p, 6_000, 16 + MAX_BODY, 8, 4000),
    "pending780": lambda p: gen_partial(p, 48, 16 + MAX_BODY, 250, SEGMENT, 800 << 20),
    "pending1300": lambda p: gen_partial(p, 80, 16 + MAX_BODY, 250, SEGMENT, 1350 << 20),
    "edge-under": lambda p: gen_edge(p, MAX_BODY),
    "edge-over": lambda p: gen_edge(p, MAX_BODY + 1),
    "nested": lambda p: gen_nested(p, 3_000, 10_000),
    "synflood": lambda p: gen_synflood(p, 1_000_000),
}


def generate(out, names):
    os.makedirs(out, exist_ok=True)
    for name in names:
        path = os.path.join(out, name + ".pcap")
        if os.path.exists(path):
            continue
        start = time.monotonic()
        FLOODS[name](path + ".tmp")
        os.replace(path + ".tmp", path)
        print(f"{name}: {os.path.getsize(path) / 1e6:.1f} MB in {time.monotonic() - start:.1f} s",
              file=sys.stderr)


def run_agent(binary, pcap, mode, max_conn, timeout):
    """(peak RSS in MB, wall seconds, exit code, standard error) of one agent run."""
    with tempfile.TemporaryDirectory() as tmp:
        cmd = [binary, "--host-id=1", "--api-token=t",
               f"--dump-file={pcap}", f"--binding=10.0.0.5:{SERVER_PORT}", "--dry-run",
               "--fetch-config=false", "--log-type=stderr", "--log-level=WARN",
               f"--lock-dir={tmp}", f"--run-dir={tmp}", f"--max-conn={max_conn}",
               f"--capture-mode={mode}", "--aggr-uri=127.0.0.1:9"]
        env = {"PATH": "/usr/bin:/bin", "QV_CONFIG_FILE": "/nonexistent/qv.conf",
               "QV_CONFIG_FILE_STRICT": "false"}
        u = child_usage.run(cmd, env=env, timeout=timeout)
    return u.rss_mb, u.wall, u.code, u.err


def measure(args):
    names = args.only.split(",") if args.only else list(FLOODS)
    generate(args.out, names)
    binary = os.path.join(args.build, "qv-docdb-query")
    fixture = os.path.join(os.path.dirname(__file__), "..", "tests", "fixtures", "crud_pymongo.pcap")
    base = run_agent(binary, fixture, "sync", 4000, args.timeout)
    if base[2] != 0:
        sys.stderr.write(base[3][-2000:])
        return 1
    print(f"baseline (a small fixture): {base[0]:.1f} MB peak RSS")
    print(f"{'capture':<11} {'MB':>7} {'mode':<6} {'max-conn':>8} {'peak RSS MB':>12} "
          f"{'wall s':>7} {'exit':>4}")
    failed = False
    for name in names:
        path = os.path.join(args.out, name + ".pcap")
        for mode in args.modes.split(","):
            for mc in (int(v) for v in args.max_conn.split(",")):
                rss, secs, code, err = run_agent(binary, path, mode, mc, args.timeout)
                print(f"{name:<11} {os.path.getsize(path) / 1e6:>7.1f} {mode:<6} {mc:>8} "
                      f"{rss:>12.1f} {secs:>7.2f} {code:>4}", flush=True)
                if code != 0:
                    failed = True
                    sys.stderr.write(err[-2000:])
    return 1 if failed else 0


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = ap.add_subparsers(dest="cmd", required=True)
    g = sub.add_parser("generate")
    g.add_argument("--out", required=True)
    g.add_argument("--only", default="", help="comma-separated capture names")
    m = sub.add_parser("measure")
    m.add_argument("--build", default="build/release")
    m.add_argument("--out", default="build/release/floods")
    m.add_argument("--only", default="")
    m.add_argument("--modes", default="sync,async")
    m.add_argument("--max-conn", default="500,2000")
    m.add_argument("--timeout", type=int, default=300)
    args = ap.parse_args()
    if args.cmd == "generate":
        generate(args.out, args.only.split(",") if args.only else list(FLOODS))
        return 0
    return measure(args)


if __name__ == "__main__":
    sys.exit(main())
