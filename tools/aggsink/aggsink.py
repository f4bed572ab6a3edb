#!/usr/bin/python3
"""aggsink: a stand-in for the local metrics aggregator.

Receives the agent's metric datagrams on UDP (default 127.0.0.1:8034) and,
optionally, on a Unix datagram socket; decodes both wire formats (text
lines and the big-endian binary format) and writes one JSON line per
metric: {"host", "timestamp", "name", "value", "type", "proto"}.

A datagram that cannot be decoded is reported with one error line on
stderr and skipped; the sink keeps running. --count, --timeout and --once
bound a run so tests stop by themselves.
"""

import argparse
import json
import math
import os
import re
import selectors
import signal
import socket
import stat
import struct
import sys
import time

BIN_HEADER = struct.Struct(">HHQI")  # total length, record count, host, time stamp
BIN_RECORD = struct.Struct(">dBB")  # value, type letter, name length
TYPE_LETTERS = "cdgt"
MAX_DATAGRAM = 65535
_NUMBER = re.compile(r"-?(\d+(\.\d*)?|\.\d+)([eE][-+]?\d+)?\Z|NaN\Z|[-+]?Inf\Z")


class DecodeError(Exception):
    pass


def _metric(host, ts, name, value, type_letter, proto):
    # JSON has no NaN or infinities: show them as text rather than hide them.
    if not math.isfinite(value):
        value = "NaN" if math.isnan(value) else ("Inf" if value > 0 else "-Inf")
    return {"host": host, "timestamp": ts, "name": name, "value": value, "type": type_letter, "proto": proto}


def is_binary(data):
    """A binary datagram starts with its own length; a text datagram starts
    with printable bytes, which read as a length of at least 0x2020 (8224),
    far more than any text datagram the agent sends."""
    return len(data) >= 2 and struct.unpack_from(">H", data)[0] == len(data)


def decode_binary(data):
    if len(data) < BIN_HEADER.size:
        raise DecodeError("binary datagram shorter than its %d-byte header" % BIN_HEADER.size)
    total, count, host, ts = BIN_HEADER.unpack_from(data)
    if total != len(data):
        raise DecodeError("header says %d bytes, datagram has %d" % (total, len(data)))
    metrics = []
    pos = BIN_HEADER.size
    for i in range(count):
        if pos + BIN_RECORD.size > total:
            raise DecodeError("record %d of %d starts past the end" % (i + 1, count))
        value, type_byte, name_len = BIN_RECORD.unpack_from(data, pos)
        pos += BIN_RECORD.size
        if pos + name_len > total:
            raise DecodeError("name of record %d runs past the end" % (i + 1))
        name = _name(data[pos:pos + name_len], i + 1)
        pos += name_len
        metrics.append(_metric(host, ts, name, value, _type_letter(chr(type_byte), i + 1), "binary"))
    if pos != total:
        raise DecodeError("%d bytes left after %d records" % (total - pos, count))
    return metrics


def _name(raw, where):
    try:
        name = bytes(raw).decode("ascii")
    except UnicodeDecodeError:
        raise DecodeError("metric name in %s is not ASCII" % where) from None
    if not name or any(c.isspace() or not c.isprintable() for c in name):
        raise DecodeError("bad metric name %r in %s" % (name, where))
    return name


def _type_letter(letter, where):
    if letter not in TYPE_LETTERS:
        raise DecodeError("unknown type letter %r in %s" % (letter, where))
    return letter


def decode_text_line(line, now):
    """One line: [HOST ]NAME VALUE TYPE. A 't' value is written in
    microseconds with a "us" suffix; it is reported back in nanoseconds,
    the unit of the binary format."""
    fields = line.split(" ")
    if len(fields) == 4:
        if not fields[0].isdigit() or int(fields[0]) >= 1 << 64:
            raise DecodeError("bad host id %r" % fields[0])
        host = int(fields[0])
        fields = fields[1:]
    elif len(fields) == 3:
        host = 0
    else:
        raise DecodeError("expected 3 or 4 space-separated fields")
    name, text, letter = fields
    letter = _type_letter(letter, "line")
    scale = 1.0
    if letter == "t":
        if not text.endswith("us"):
            raise DecodeError("time value %r lacks the us suffix" % text)
        text, scale = text[:-2], 1000.0
    if not _NUMBER.match(text):
        raise DecodeError("bad value %r" % text)
    value = float(text.replace("Inf", "inf")) * scale
    return _metric(host, now, _name(name.encode(), "line"), value, letter, "text")


def decode_text(data, now):
    """Return (metrics, errors): good lines are kept even if others are bad."""
    try:
        text = data.decode("ascii")
    except UnicodeDecodeError:
        raise DecodeError("neither a binary datagram nor ASCII text") from None
    metrics, errors = [], []
    for n, line in enumerate(text.split("\n"), 1):
        if not line:
            continue
        try:
            metrics.append(decode_text_line(line, now))
        except DecodeError as exc:
            errors.append("line %d %r: %s" % (n, line[:80], exc))
    return metrics, errors


def decode(data, fmt="auto", now=None):
    """Decode one datagram; return (metrics, errors)."""
    now = int(time.time()) if now is None else now
    if fmt == "binary" or (fmt == "auto" and is_binary(data)):
        return decode_binary(data), []
    return decode_text(data, now)


class Sink:
    def __init__(self, args, out):
        self.args = args
        self.out = out
        self.datagrams = self.metrics = self.errors = 0

    def log(self, text):
        print("aggsink: " + text, file=sys.stderr, flush=True)

    def handle(self, data, source):
        self.datagrams += 1
        if not data:
            return  # the agent probes its aggregator address with an empty datagram
        try:
            metrics, errors = decode(data, self.args.format)
        except DecodeError as exc:
            metrics, errors = [], [str(exc)]
        for e in errors:
            self.errors += 1
            self.log("error: undecodable datagram from %s (%d bytes): %s" % (source, len(data), e))
        for m in metrics:
            self.out.write(json.dumps(m) + "\n")
        self.out.flush()
        self.metrics += len(metrics)


def parse_udp(text):
    host, sep, port = text.rpartition(":")
    if not sep or not port.isdigit():
        raise argparse.ArgumentTypeError("expected HOST:PORT, got %r" % text)
    return host.strip("[]") or "127.0.0.1", int(port)


def open_udp(addr):
    host, port = addr
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    sock = socket.socket(family, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
    sock.bind((host, port))
    return sock


def open_unix(path):
    try:
        if stat.S_ISSOCK(os.lstat(path).st_mode):
            os.unlink(path)  # a stale socket from an earlier run
    except FileNotFoundError:
        pass
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    sock.bind(path)
    return sock


def main(argv=None):
    p = argparse.ArgumentParser(description="Metrics aggregator stand-in: prints received metrics as JSON lines.")
    p.add_argument("--udp", default="127.0.0.1:8034", type=lambda s: parse_udp(s) if s else None,
                   help="UDP HOST:PORT to listen on, port 0 picks one; empty to disable (default 127.0.0.1:8034)")
    p.add_argument("--unix", help="also listen on this Unix datagram socket path")
    p.add_argument("--format", choices=["auto", "text", "binary"], default="auto",
                   help="datagram format (default: tell them apart by the binary length header)")
    p.add_argument("--out", help="append the JSON lines to this file instead of standard output")
    p.add_argument("--ready-file", help="write the bound UDP address here once listening")
    p.add_argument("--count", type=int, default=0, help="stop after this many datagrams (0: no limit)")
    p.add_argument("--once", action="store_true", help="stop after the first datagram (same as --count 1)")
    p.add_argument("--timeout", type=float, default=0, help="stop after this many seconds (0: no limit)")
    args = p.parse_args(argv)
    if args.once:
        args.count = 1
    if args.udp is None and not args.unix:
        p.error("nothing to listen on: give --udp or --unix")

    out = open(args.out, "a", encoding="utf-8") if args.out else sys.stdout
    sink = Sink(args, out)
    sel = selectors.DefaultSelector()
    socks = []
    try:
        if args.udp is not None:
            sock = open_udp(args.udp)
            socks.append(sock)
            addr = sock.getsockname()
            bound = ("[%s]:%d" if sock.family == socket.AF_INET6 else "%s:%d") % (addr[0], addr[1])
            sel.register(sock, selectors.EVENT_READ, "udp")
            sink.log("listening on udp %s" % bound)
            if args.ready_file:
                tmp = args.ready_file + ".tmp"
                with open(tmp, "w") as f:
                    f.write(bound + "\n")
                os.replace(tmp, args.ready_file)
        if args.unix:
            sock = open_unix(args.unix)
            socks.append(sock)
            sel.register(sock, selectors.EVENT_READ, "unix")
            sink.log("listening on unix %s" % args.unix)
    except OSError as exc:
        sink.log("error: cannot listen: %s" % exc)
        return 1

    stopping = []
    for sig in (signal.SIGINT, signal.SIGTERM):
        signal.signal(sig, lambda signum, frame: stopping.append(signum))
    deadline = time.monotonic() + args.timeout if args.timeout > 0 else None
    try:
        while not stopping and not (args.count and sink.datagrams >= args.count):
            wait = None if deadline is None else deadline - time.monotonic()
            if wait is not None and wait <= 0:
                sink.log("time limit of %gs reached" % args.timeout)
                break
            # Wake at least once a second so a signal or the deadline is seen.
            for key, _ in sel.select(1.0 if wait is None else min(wait, 1.0)):
                try:
                    data, source = key.fileobj.recvfrom(MAX_DATAGRAM)
                except OSError as exc:
                    sink.log("error: receive failed: %s" % exc)
                    continue
                sink.handle(data, "%s %s" % (key.data, source or "local"))
    finally:
        for sock in socks:
            sock.close()
        if args.unix:
            try:
                os.unlink(args.unix)
            except OSError:
                pass
        sink.log("%d datagrams, %d metrics, %d errors" % (sink.datagrams, sink.metrics, sink.errors))
        if out is not sys.stdout:
            out.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
