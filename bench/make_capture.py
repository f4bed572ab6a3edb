#!/usr/bin/python3
"""Builds a long capture from a short one: COPIES back-to-back copies of an Ethernet IPv4
capture, each copy with its own client ports and sequence numbers (so every copy is a new
set of connections to the same server) and time stamps that continue where the previous
copy ended. Checksums are recomputed, so the frames can also be replayed onto a device.

usage: make_capture.py SOURCE.pcap SERVER_PORT COPIES OUT.pcap
"""
import struct
import sys

PCAP_HEADER = struct.Struct("<IHHiIII")
RECORD = struct.Struct("<IIII")
ETH_LEN = 14


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack(f"!{len(data) // 2}H", data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


def read_frames(path):
    with open(path, "rb") as f:
        data = f.read()
    magic, *_ = PCAP_HEADER.unpack_from(data, 0)
    if magic != 0xA1B2C3D4:
        sys.exit(f"make_capture: {path}: only little-endian microsecond captures are handled")
    frames, off = [], PCAP_HEADER.size
    while off + RECORD.size <= len(data):
        sec, usec, incl, orig = RECORD.unpack_from(data, off)
        off += RECORD.size
        frames.append((sec * 1_000_000 + usec, orig, data[off:off + incl]))
        off += incl
    return data[:PCAP_HEADER.size], frames


def rewrite(frame, server_port, copy):
    """The frame of copy `copy`: client port and both sequence spaces moved, checksums redone."""
    if len(frame) < ETH_LEN + 20 or frame[12:14] != b"\x08\x00":
        return frame
    ihl = (frame[ETH_LEN] & 0x0F) * 4
    if frame[ETH_LEN + 9] != 6:
        return frame
    ip = bytearray(frame[ETH_LEN:])
    tcp = ip[ihl:]
    sport, dport, seq, ack = struct.unpack_from("!HHII", tcp, 0)
    shift = copy * 7919 * 65536  # a different sequence space per copy
    if dport == server_port:
        sport = 1024 + (sport + copy * 211) % 64000
    elif sport == server_port:
        dport = 1024 + (dport + copy * 211) % 64000
    flags = tcp[13]
    seq = (seq + shift) & 0xFFFFFFFF
    if flags & 0x10:  # ACK field only meaningful with the ACK flag
        ack = (ack + shift) & 0xFFFFFFFF
    struct.pack_into("!HHII", tcp, 0, sport, dport, seq, ack)
    total_len = struct.unpack_from("!H", ip, 2)[0]
    seg = bytes(tcp[:total_len - ihl])
    pseudo = bytes(ip[12:20]) + struct.pack("!BBH", 0, 6, len(seg))
    seg = seg[:16] + b"\0\0" + seg[18:]
    struct.pack_into("!H", tcp, 16, checksum(pseudo + seg))
    struct.pack_into("!H", ip, 10, 0)
    struct.pack_into("!H", ip, 10, checksum(bytes(ip[:ihl])))
    return frame[:ETH_LEN] + bytes(ip[:ihl]) + bytes(tcp)


def main(argv):
    if len(argv) != 5:
        sys.exit(__doc__)
    src, server_port, copies, out = argv[1], int(argv[2]), int(argv[3]), argv[4]
    header, frames = read_frames(src)
    if not frames:
        sys.exit(f"make_capture: {src} has no frames")
    first, last = frames[0][0], frames[-1][0]
    span = last - first + 1000  # one millisecond between copies
    with open(out + ".tmp", "wb") as f:
        f.write(header)
        for copy in range(copies):
            for ts, orig, frame in frames:
                data = rewrite(frame, server_port, copy)
                t = ts + copy * span
                f.write(RECORD.pack(t // 1_000_000, t % 1_000_000, len(data), orig))
                f.write(data)
    import os
    os.replace(out + ".tmp", out)
    print(f"make_capture: {out}: {copies * len(frames)} frames")


if __name__ == "__main__":
    main(sys.argv)
