"""MongoDB wire-protocol framing: parse client messages and build replies.

Shared by the mock server and the raw-socket capture clients. Only the
framing lives here; what a command means is decided in commands.py.
"""

import struct
import zlib

import bson
from bson.codec_options import CodecOptions
from bson.son import SON

try:
    import snappy
except ImportError:  # pragma: no cover - the capture set-up installs it
    snappy = None
try:
    import zstandard
except ImportError:  # pragma: no cover
    zstandard = None

OP_REPLY = 1
OP_UPDATE = 2001
OP_INSERT = 2002
OP_QUERY = 2004
OP_GET_MORE = 2005
OP_DELETE = 2006
OP_KILL_CURSORS = 2007
OP_COMPRESSED = 2012
OP_MSG = 2013

OPCODE_NAMES = {
    OP_REPLY: "OP_REPLY",
    OP_UPDATE: "OP_UPDATE",
    OP_INSERT: "OP_INSERT",
    OP_QUERY: "OP_QUERY",
    OP_GET_MORE: "OP_GET_MORE",
    OP_DELETE: "OP_DELETE",
    OP_KILL_CURSORS: "OP_KILL_CURSORS",
    OP_COMPRESSED: "OP_COMPRESSED",
    OP_MSG: "OP_MSG",
}

# OP_MSG flag bits.
MSG_CHECKSUM_PRESENT = 1 << 0
MSG_MORE_TO_COME = 1 << 1

# OP_REPLY response flags.
REPLY_CURSOR_NOT_FOUND = 1 << 0
REPLY_QUERY_FAILURE = 1 << 1
REPLY_AWAIT_CAPABLE = 1 << 3

COMPRESSOR_IDS = {"noop": 0, "snappy": 1, "zlib": 2, "zstd": 3}
COMPRESSOR_NAMES = {v: k for k, v in COMPRESSOR_IDS.items()}

HEADER = struct.Struct("<iiii")
MAX_MESSAGE_SIZE = 48_000_000

# Keep the field order of every document, as the server and drivers do.
CODEC = CodecOptions(document_class=SON)


class WireError(Exception):
    """A message that cannot be parsed; the connection is dropped."""


def available_compressors():
    names = ["zlib"]
    if snappy is not None:
        names.insert(0, "snappy")
    if zstandard is not None:
        names.append("zstd")
    return names


def compress(name, data):
    if name == "zlib":
        return zlib.compress(data)
    if name == "snappy":
        return snappy.compress(data)
    if name == "zstd":
        return zstandard.ZstdCompressor().compress(data)
    if name == "noop":
        return bytes(data)
    raise WireError("unknown compressor %r" % name)


def decompress(name, data, expected_size):
    try:
        if name == "zlib":
            out = zlib.decompress(data)
        elif name == "snappy":
            out = snappy.uncompress(bytes(data))
        elif name == "zstd":
            out = zstandard.ZstdDecompressor().decompress(data, max_output_size=expected_size)
        elif name == "noop":
            out = bytes(data)
        else:
            raise WireError("unknown compressor %r" % name)
    except WireError:
        raise
    except Exception as exc:  # each library raises its own error type
        raise WireError("cannot decompress %s body: %s" % (name, exc)) from exc
    if len(out) != expected_size:
        raise WireError("%s body is %d bytes, header said %d" % (name, len(out), expected_size))
    return out


def encode_doc(doc):
    return bson.encode(doc)


class Reader:
    """Bounds-checked reads over one message body."""

    def __init__(self, data):
        self.data = memoryview(data)
        self.pos = 0

    def remaining(self):
        return len(self.data) - self.pos

    def take(self, n):
        if n < 0 or self.pos + n > len(self.data):
            raise WireError("message truncated")
        out = self.data[self.pos:self.pos + n]
        self.pos += n
        return out

    def int32(self):
        return struct.unpack("<i", self.take(4))[0]

    def uint32(self):
        return struct.unpack("<I", self.take(4))[0]

    def int64(self):
        return struct.unpack("<q", self.take(8))[0]

    def uint8(self):
        return self.take(1)[0]

    def cstring(self):
        end = bytes(self.data[self.pos:]).find(b"\x00")
        if end < 0:
            raise WireError("unterminated string")
        text = bytes(self.take(end)).decode("utf-8", "replace")
        self.pos += 1
        return text

    def document(self):
        if self.remaining() < 5:
            raise WireError("document truncated")
        size = struct.unpack("<i", self.data[self.pos:self.pos + 4])[0]
        if size < 5 or size > self.remaining():
            raise WireError("bad document size %d" % size)
        raw = bytes(self.take(size))
        try:
            return bson.decode(raw, codec_options=CODEC)
        except Exception as exc:
            raise WireError("bad BSON: %s" % exc) from exc


class Message:
    """One parsed client message; fields depend on the opcode."""

    def __init__(self, opcode, request_id, response_to):
        self.opcode = opcode
        self.request_id = request_id
        self.response_to = response_to
        self.compressor = None  # name, when the message came in OP_COMPRESSED
        self.flags = 0
        self.namespace = None
        self.query = None
        self.fields = None
        self.skip = 0
        self.number_to_return = 0
        self.cursor_id = 0
        self.cursor_ids = []
        self.documents = []
        self.selector = None
        self.update = None
        self.body = None  # OP_MSG: command document with sequences merged in

    @property
    def more_to_come(self):
        return self.opcode == OP_MSG and bool(self.flags & MSG_MORE_TO_COME)


def parse_header(raw):
    length, request_id, response_to, opcode = HEADER.unpack(raw)
    if length < HEADER.size or length > MAX_MESSAGE_SIZE:
        raise WireError("bad message length %d" % length)
    return length, request_id, response_to, opcode


def parse_body(opcode, request_id, response_to, body):
    """Parse a message body (header already removed)."""
    if opcode == OP_COMPRESSED:
        r = Reader(body)
        original = r.int32()
        size = r.int32()
        cid = r.uint8()
        if cid not in COMPRESSOR_NAMES:
            raise WireError("unknown compressor id %d" % cid)
        if size < 0 or size > MAX_MESSAGE_SIZE:
            raise WireError("bad uncompressed size %d" % size)
        inner = decompress(COMPRESSOR_NAMES[cid], r.take(r.remaining()), size)
        msg = parse_body(original, request_id, response_to, inner)
        msg.compressor = COMPRESSOR_NAMES[cid]
        return msg

    msg = Message(opcode, request_id, response_to)
    r = Reader(body)
    if opcode == OP_MSG:
        msg.flags = r.uint32()
        end = len(body) - (4 if msg.flags & MSG_CHECKSUM_PRESENT else 0)
        main = None
        sequences = []
        while r.pos < end:
            kind = r.uint8()
            if kind == 0:
                if main is not None:
                    raise WireError("two body sections")
                main = r.document()
            elif kind == 1:
                start = r.pos
                size = r.int32()
                if size < 5 or start + size > end:
                    raise WireError("bad document sequence size %d" % size)
                ident = r.cstring()
                docs = []
                while r.pos < start + size:
                    docs.append(r.document())
                if r.pos != start + size:
                    raise WireError("document sequence overruns its size")
                sequences.append((ident, docs))
            else:
                raise WireError("unknown section kind %d" % kind)
        if main is None:
            raise WireError("OP_MSG without a body section")
        for ident, docs in sequences:
            main[ident] = docs
        msg.body = main
    elif opcode == OP_QUERY:
        msg.flags = r.int32()
        msg.namespace = r.cstring()
        msg.skip = r.int32()
        msg.number_to_return = r.int32()
        msg.query = r.document()
        if r.remaining():
            msg.fields = r.document()
    elif opcode == OP_GET_MORE:
        r.int32()
        msg.namespace = r.cstring()
        msg.number_to_return = r.int32()
        msg.cursor_id = r.int64()
    elif opcode == OP_KILL_CURSORS:
        r.int32()
        n = r.int32()
        if n < 0 or n * 8 > r.remaining():
            raise WireError("bad cursor count %d" % n)
        msg.cursor_ids = [r.int64() for _ in range(n)]
    elif opcode == OP_INSERT:
        msg.flags = r.int32()
        msg.namespace = r.cstring()
        while r.remaining():
            msg.documents.append(r.document())
    elif opcode == OP_UPDATE:
        r.int32()
        msg.namespace = r.cstring()
        msg.flags = r.int32()
        msg.selector = r.document()
        msg.update = r.document()
    elif opcode == OP_DELETE:
        r.int32()
        msg.namespace = r.cstring()
        msg.flags = r.int32()
        msg.selector = r.document()
    else:
        raise WireError("unsupported opcode %d" % opcode)
    return msg


def frame(opcode, request_id, response_to, body):
    return HEADER.pack(HEADER.size + len(body), request_id, response_to, opcode) + body


def compressed_frame(opcode, request_id, response_to, body, compressor):
    packed = struct.pack("<iiB", opcode, len(body), COMPRESSOR_IDS[compressor])
    return frame(OP_COMPRESSED, request_id, response_to, packed + compress(compressor, body))


def op_msg_body(doc, flags=0, sequences=()):
    out = struct.pack("<I", flags) + b"\x00" + encode_doc(doc)
    for ident, docs in sequences:
        payload = ident.encode() + b"\x00" + b"".join(encode_doc(d) for d in docs)
        out += b"\x01" + struct.pack("<i", 4 + len(payload)) + payload
    return out


def op_reply_body(docs, cursor_id=0, starting_from=0, flags=0):
    return struct.pack("<iqii", flags, cursor_id, starting_from, len(docs)) + b"".join(
        encode_doc(d) for d in docs)


# Builders of the legacy client messages, for the raw-socket capture clients.

def op_query_body(namespace, query, skip=0, number_to_return=-1, flags=0, fields=None):
    out = struct.pack("<i", flags) + namespace.encode() + b"\x00"
    out += struct.pack("<ii", skip, number_to_return) + encode_doc(query)
    if fields is not None:
        out += encode_doc(fields)
    return out


def op_insert_body(namespace, docs, flags=0):
    return struct.pack("<i", flags) + namespace.encode() + b"\x00" + b"".join(encode_doc(d) for d in docs)


def op_update_body(namespace, selector, update, flags=0):
    return (struct.pack("<i", 0) + namespace.encode() + b"\x00" + struct.pack("<i", flags)
            + encode_doc(selector) + encode_doc(update))


def op_delete_body(namespace, selector, flags=0):
    return (struct.pack("<i", 0) + namespace.encode() + b"\x00" + struct.pack("<i", flags)
            + encode_doc(selector))


def op_get_more_body(namespace, cursor_id, number_to_return=0):
    return struct.pack("<i", 0) + namespace.encode() + b"\x00" + struct.pack("<iq", number_to_return, cursor_id)


def op_kill_cursors_body(cursor_ids):
    return struct.pack("<ii", 0, len(cursor_ids)) + b"".join(struct.pack("<q", c) for c in cursor_ids)


def parse_reply(body):
    """Parse an OP_REPLY body: (flags, cursor id, starting from, documents)."""
    r = Reader(body)
    flags = r.int32()
    cursor_id = r.int64()
    starting_from = r.int32()
    n = r.int32()
    docs = [r.document() for _ in range(n)]
    return flags, cursor_id, starting_from, docs
