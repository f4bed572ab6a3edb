#!/usr/bin/python3
"""Hostile-capture run: mutants of the capture fixtures through the sanitizer build.

Every fixture capture (tests/fixtures/*.pcap) is mutated N times: TCP payload bytes
flipped or set to boundary values (0x00, 0x7f, 0x80, 0xff), 32-bit little-endian fields
at message-header positions set to extreme lengths (INT32_MIN, -1, 0, 16, 2^31-1), sequence
numbers shifted across the 2^32 wrap, records truncated or duplicated. Each mutant goes
through qv-inspect (and, with --agent, through the agent in dry-run mode) with a time
limit. A sanitizer report, a death by signal or a time-out is a finding: the mutant is
kept in the output directory, with what the program wrote on standard error, and the run
ends non-zero.

  tools/hostile/mutate_captures.py --build build/test --count 20 --out /tmp/hostile
"""

import argparse
import glob
import json
import os
import random
import struct
import subprocess
import sys
import tempfile

SRC = os.path.normpath(os.path.join(os.path.dirname(__file__), "..", ".."))
EXTREMES = [0x80000000, 0xFFFFFFFF, 0, 16, 0x7FFFFFFF, 0x80000000 + 24, 0x01000000]
SANITIZER_MARKS = ("AddressSanitizer", "runtime error:", "LeakSanitizer", "ThreadSanitizer")


def read_pcap(data):
    """(global header, [(record header, frame)]) of a classic capture file."""
    head, off, records = data[:24], 24, []
    endian = "<" if data[:4] in (b"\xd4\xc3\xb2\xa1", b"\x4d\x3c\xb2\xa1") else ">"
    while off + 16 <= len(data):
        incl = struct.unpack(endian + "I", data[off + 8:off + 12])[0]
        records.append((bytearray(data[off:off + 16]), bytearray(data[off + 16:off + 16 + incl])))
        off += 16 + incl
    return head, records, endian


def write_pcap(head, records, endian):
    out = bytearray(head)
    for rh, frame in records:
        rh[8:12] = struct.pack(endian + "I", len(frame))
        out += rh + frame
    return bytes(out)


def tcp_offsets(frame):
    """(offset of the TCP header, offset of its payload) in an Ethernet/IPv4|IPv6 frame."""
    if len(frame) < 14:
        return None
    ethertype = struct.unpack(">H", frame[12:14])[0]
    off = 14
    if ethertype == 0x0800 and len(frame) >= off + 20:
        ihl = (frame[off] & 0x0F) * 4
        if frame[off + 9] != 6:
            return None
        tcp = off + ihl
    elif ethertype == 0x86DD and len(frame) >= off + 40:
        if frame[off + 6] != 6:
            return None
        tcp = off + 40
    else:
        return None
    if len(frame) < tcp + 20:
        return None
    return tcp, tcp + ((frame[tcp + 12] >> 4) * 4)


def mutate(records, rng):
    kind = rng.choice(["byte", "length", "seq", "truncate", "duplicate", "swap"])
    with_payload = [i for i, (_, f) in enumerate(records)
                    if (o := tcp_offsets(f)) and len(f) > o[1]]
    if not with_payload:
        return kind
    i = rng.choice(with_payload)
    frame = records[i][1]
    tcp, payload = tcp_offsets(frame)
    if kind == "byte":
        for _ in range(rng.randint(1, 8)):
            pos = rng.randrange(payload, len(frame))
            frame[pos] = rng.choice([frame[pos] ^ (1 << rng.randrange(8)), 0, 0x7F, 0x80, 0xFF])
    elif kind == "length":
        # A message header's length (offset 0) or a BSON length inside it.
        pos = payload if rng.random() < 0.5 else rng.randrange(payload, max(payload + 1, len(frame) - 3))
        if pos + 4 <= len(frame):
            frame[pos:pos + 4] = struct.pack("<I", rng.choice(EXTREMES))
    elif kind == "seq":
        shift = rng.choice([0x7FFFFFFF, 0x80000000, 0xFFFFFFF0, 1])
        for _, f in records:
            o = tcp_offsets(f)
            if o:
                seq = struct.unpack(">I", f[o[0] + 4:o[0] + 8])[0]
                f[o[0] + 4:o[0] + 8] = struct.pack(">I", (seq + shift) & 0xFFFFFFFF)
    elif kind == "truncate":
        del frame[rng.randrange(payload, len(frame)):]
    elif kind == "duplicate":
        records.insert(i, (bytearray(records[i][0]), bytearray(frame)))
    elif kind == "swap" and i + 1 < len(records):
        records[i], records[i + 1] = records[i + 1], records[i]
    return kind


def run_one(cmd, timeout):
    """(what went wrong or None, the program's standard error)."""
    try:
        r = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout,
                           env={"PATH": "/usr/bin:/bin", "QV_CONFIG_FILE": "/nonexistent",
                                "QV_CONFIG_FILE_STRICT": "false",
                                "ASAN_OPTIONS": "detect_leaks=1",
                                "UBSAN_OPTIONS": "halt_on_error=1:print_stacktrace=1"})
    except subprocess.TimeoutExpired:
        return "hang", ""
    if r.returncode < 0:
        return f"signal {-r.returncode}", r.stderr
    if any(m in r.stderr for m in SANITIZER_MARKS):
        return "sanitizer: " + next(l for l in r.stderr.splitlines()
                                    if any(m in l for m in SANITIZER_MARKS)), r.stderr
    if r.returncode == 125:
        return "fault (exit 125)", r.stderr
    return None, ""


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(SRC, "build", "test"))
    ap.add_argument("--count", type=int, default=10, help="mutants per fixture")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--timeout", type=float, default=60)
    ap.add_argument("--out", default=None, help="where findings are kept")
    ap.add_argument("--agent", action="store_true", help="also run the agent (dry-run)")
    ap.add_argument("--only", default="", help="comma-separated fixture names")
    ap.add_argument("--capture-mode", default="sync", choices=["sync", "async", "auto"],
                    help="the agent's capture mode (async: connections on the shared workers)")
    args = ap.parse_args()
    rng = random.Random(args.seed)
    out = args.out or tempfile.mkdtemp(prefix="qv-hostile-")
    os.makedirs(out, exist_ok=True)
    inspect = os.path.join(args.build, "qv-inspect")
    agent = os.path.join(args.build, "qv-docdb-query")
    findings = total = 0
    with tempfile.TemporaryDirectory() as work:
        for pcap in sorted(glob.glob(os.path.join(SRC, "tests", "fixtures", "*.pcap"))):
            name = os.path.basename(pcap)[:-5]
            if args.only and name not in args.only.split(","):
                continue
            truth_file = pcap[:-5] + ".truth.json"
            bind = json.load(open(truth_file))["server"]["bind"] if os.path.exists(truth_file) \
                else "127.0.0.1:27017"
            data = open(pcap, "rb").read()
            for n in range(args.count):
                head, records, endian = read_pcap(data)
                kinds = [mutate(records, rng) for _ in range(rng.randint(1, 4))]
                mutant = os.path.join(work, f"{name}.{n}.pcap")
                with open(mutant, "wb") as f:
                    f.write(write_pcap(head, records, endian))
                cmds = [[inspect, f"--dump-file={mutant}", f"--binding={bind}", "--log-level=0"]]
                if args.agent:
                    cmds.append([agent, "--host-id=1", "--api-token=t", f"--dump-file={mutant}",
                                 f"--binding={bind}", "--log-type=stderr", "--dry-run",
                                 f"--lock-dir={work}", "--fetch-config=false",
                                 f"--capture-mode={args.capture_mode}"])
                for cmd in cmds:
                    total += 1
                    what, report = run_one(cmd, args.timeout)
                    if what:
                        findings += 1
                        kept = os.path.join(out, os.path.basename(mutant))
                        os.replace(mutant, kept) if os.path.exists(mutant) else None
                        with open(f"{kept}.{os.path.basename(cmd[0])}.txt", "w") as f:
                            f.write(report)
                        print(f"FINDING {what}: {kept} ({'+'.join(kinds)}) by "
                              f"{os.path.basename(cmd[0])}", flush=True)
    print(f"hostile captures: {total} runs, {findings} findings")
    return 1 if findings else 0


if __name__ == "__main__":
    sys.exit(main())
