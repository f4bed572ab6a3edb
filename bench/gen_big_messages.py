#!/usr/bin/env python3
"""Writes a capture of large but valid MongoDB requests, for measuring what decoding them costs.

One connection to port 27017 carries, each answered by a small reply:
  - an OP_MSG insert whose "documents" sequence holds --docs tiny documents ({"": null},
    7 bytes each: the default 2.396 million make a message just under the 16 MiB limit);
  - an OP_MSG find whose filter is {x: {$in: [...]}} with --in-values int32 values (a
    million make a 12 MB message).
Segments are 65000 bytes, as a host with segmentation offload captures them.

Usage: gen_big_messages.py OUT.pcap [--docs N] [--in-values N]
"""
import argparse
import struct
import sys

SEGMENT = 65000
CLIENT = (bytes([10, 0, 0, 1]), 40000)
SERVER = (bytes([10, 0, 0, 2]), 27017)


def cstring(s):
    return s.encode() + b"\0"


def element(kind, name, value):
    return bytes([kind]) + cstring(name) + value


def document(elements):
    body = b"".join(elements)
    return struct.pack("<i", len(body) + 5) + body + b"\0"


def bson_string(s):
    b = s.encode()
    return struct.pack("<i", len(b) + 1) + b + b"\0"


def op_msg(request_id, response_to, sections):
    body = struct.pack("<I", 0) + b"".join(sections)
    return struct.pack("<iiii", 16 + len(body), request_id, response_to, 2013) + body


def body_section(doc):
    return b"\0" + doc


def sequence_section(ident, docs):
    payload = cstring(ident) + docs
    return b"\1" + struct.pack("<i", 4 + len(payload)) + payload


def insert_message(request_id, ndocs):
    cmd = document([
        element(0x02, "insert", bson_string("big")),
        element(0x08, "ordered", b"\1"),
        element(0x02, "$db", bson_string("bench")),
    ])
    tiny = document([element(0x0A, "", b"")])
    return op_msg(request_id, 0, [body_section(cmd), sequence_section("documents", tiny * ndocs)])


def in_message(request_id, nvalues):
    items = b"".join(element(0x10, str(i), struct.pack("<i", i)) for i in range(nvalues))
    values = struct.pack("<i", len(items) + 5) + items + b"\0"
    filt = document([element(0x03, "x", document([element(0x04, "$in", values)]))])
    cmd = document([
        element(0x02, "find", bson_string("big")),
        element(0x03, "filter", filt),
        element(0x02, "$db", bson_string("bench")),
    ])
    return op_msg(request_id, 0, [body_section(cmd)])


def reply_message(request_id, response_to):
    doc = document([element(0x10, "n", struct.pack("<i", 1)), element(0x01, "ok", struct.pack("<d", 1.0))])
    return op_msg(request_id, response_to, [body_section(doc)])


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return ~s & 0xFFFF


class Writer:
    def __init__(self, out):
        self.out = out
        self.t = 1_700_000_000.0
        self.seq = {CLIENT: 1000, SERVER: 5000}
        out.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 262144, 1))

    def frame(self, src, dst, flags, payload=b""):
        tcp = struct.pack("!HHIIBBHHH", src[1], dst[1], self.seq[src], self.seq[dst], 5 << 4,
                          flags, 65535, 0, 0)
        ip_len = 20 + len(tcp) + len(payload)
        ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, ip_len, 0, 0x4000, 64, 6, 0, src[0], dst[0])
        ip = ip[:10] + struct.pack("!H", checksum(ip)) + ip[12:]
        eth = b"\x02\0\0\0\0\2" + b"\x02\0\0\0\0\1" + b"\x08\x00"
        pkt = eth + ip + tcp + payload
        self.t += 0.0001
        sec = int(self.t)
        usec = int((self.t - sec) * 1e6)
        self.out.write(struct.pack("<IIII", sec, usec, len(pkt), len(pkt)) + pkt)
        self.seq[src] = (self.seq[src] + len(payload) + (1 if flags & 0x03 else 0)) & 0xFFFFFFFF

    def handshake(self):
        self.frame(CLIENT, SERVER, 0x02)
        self.frame(SERVER, CLIENT, 0x12)
        self.frame(CLIENT, SERVER, 0x10)

    def send(self, src, dst, data):
        for i in range(0, len(data), SEGMENT):
            self.frame(src, dst, 0x18, data[i:i + SEGMENT])
        self.frame(dst, src, 0x10)

    def close(self):
        self.frame(CLIENT, SERVER, 0x11)
        self.frame(SERVER, CLIENT, 0x11)
        self.frame(CLIENT, SERVER, 0x10)


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("out")
    p.add_argument("--docs", type=int, default=2_396_000)
    p.add_argument("--in-values", type=int, default=1_000_000)
    a = p.parse_args()
    with open(a.out, "wb") as f:
        w = Writer(f)
        w.handshake()
        req = 1
        for msg in (insert_message(req, a.docs) if a.docs else None,
                    in_message(req + 1, a.in_values) if a.in_values else None):
            if msg is None:
                continue
            rid = struct.unpack_from("<i", msg, 4)[0]
            w.send(CLIENT, SERVER, msg)
            w.send(SERVER, CLIENT, reply_message(100 + rid, rid))
            print(f"request {rid}: {len(msg)} bytes", file=sys.stderr)
        w.close()


if __name__ == "__main__":
    main()
