"""Count MongoDB wire messages in a capture file with tshark, whose MongoDB
dissector is independent of ours. Used to check the fixtures."""

import collections
import subprocess

OPCODE_NAMES = {1: "OP_REPLY", 2001: "OP_UPDATE", 2002: "OP_INSERT", 2004: "OP_QUERY", 2005: "OP_GET_MORE",
                2006: "OP_DELETE", 2007: "OP_KILL_CURSORS", 2012: "OP_COMPRESSED", 2013: "OP_MSG"}


def tshark_fields(pcap, port, fields, display="mongo"):
    """One row per matching frame; a field repeated in a frame (several
    messages in one segment) comes back comma-separated."""
    argv = ["tshark", "-n", "-r", pcap, "-d", "tcp.port==%d,mongo" % port, "-Y", display,
            "-T", "fields", "-E", "separator=/t"]
    for f in fields:
        argv += ["-e", f]
    out = subprocess.run(argv, capture_output=True, text=True, timeout=300, check=True).stdout
    return [line.split("\t") for line in out.splitlines()]


def opcode_counts(pcap, port):
    """(messages per opcode, opcodes inside OP_COMPRESSED per opcode)."""
    rows = tshark_fields(pcap, port, ["mongo.opcode", "mongo.compression.original_opcode"])
    outer, inner = collections.Counter(), collections.Counter()
    for row in rows:
        for counter, column in ((outer, row[0]), (inner, row[1] if len(row) > 1 else "")):
            for value in filter(None, column.split(",")):
                counter[OPCODE_NAMES.get(int(value), value)] += 1
    return dict(sorted(outer.items())), dict(sorted(inner.items()))
