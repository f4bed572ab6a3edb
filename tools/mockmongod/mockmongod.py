#!/usr/bin/python3
"""mockmongod: a small MongoDB-compatible server for tests and captures.

Real drivers (pymongo, the Node.js driver) connect to it and run CRUD,
cursors, compression and SCRAM-SHA-256 authentication against an
in-memory store. Every message and every operation is written to an
event log (JSON lines) so a capture can be checked against what the
server actually saw.
"""

import argparse
import asyncio
import json
import os
import signal
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from bson.son import SON  # noqa: E402

import commands  # noqa: E402
import scram  # noqa: E402
import store  # noqa: E402
import wire  # noqa: E402


def log(text):
    print("mockmongod: " + text, file=sys.stderr, flush=True)


class Config:
    def __init__(self, args):
        self.min_wire_version = args.min_wire_version
        self.max_wire_version = args.max_wire_version
        self.compressors = [c for c in args.compressors.split(",") if c] if args.compressors else []
        self.slow_ms = args.slow_ms
        self.auth_db = args.auth_db
        # MongoDB 4.4 (wire version 9) and later take up a login started inside the handshake.
        self.speculative_auth = args.max_wire_version >= 9 and not args.no_speculative_auth


class EventLog:
    def __init__(self, path):
        self.file = open(path, "a", encoding="utf-8") if path else None

    def write(self, **event):
        if self.file:
            self.file.write(json.dumps(event, default=str) + "\n")
            self.file.flush()

    def close(self):
        if self.file:
            self.file.close()


class Server:
    def __init__(self, config, credentials, events):
        self.config = config
        self.credentials = credentials
        self.events = events
        self.store = store.Store()
        self.cursors = commands.Cursors()
        self.next_conn_id = 0
        self.next_request_id = 1000

    def request_id(self):
        self.next_request_id += 1
        return self.next_request_id


class Connection:
    def __init__(self, server, peer):
        server.next_conn_id += 1
        self.server = server
        self.id = server.next_conn_id
        self.peer = peer
        self.compressors = []
        self.sasl = None
        self.conversation_id = 0
        self.skip_empty_exchange = False
        self.user = None
        # Outcome of the last legacy write, for getLastError.
        self.last_error = SON([("n", 0), ("err", None)])

    # -- messages -------------------------------------------------------

    def reply_bytes(self, request, opcode, body):
        rid = self.server.request_id()
        if request.compressor and request.compressor != "noop":
            data = wire.compressed_frame(opcode, rid, request.request_id, body, request.compressor)
        else:
            data = wire.frame(opcode, rid, request.request_id, body)
        self.server.events.write(
            ev="msg", dir="reply", conn=self.peer, request_id=rid, response_to=request.request_id,
            opcode=wire.OPCODE_NAMES[wire.OP_COMPRESSED if request.compressor else opcode],
            inner=wire.OPCODE_NAMES[opcode] if request.compressor else None, length=len(data))
        return data

    def log_op(self, msg, command, db, coll, reply=None, delay=0, error_code=None, replied=True):
        write_errors = []
        if reply is not None:
            if error_code is None:
                error_code = int(reply.get("code", 0)) if not reply.get("ok", 1) else 0
            if "$err" in reply:
                error_code = int(reply.get("code", 0))
            write_errors = [int(e.get("code", 0)) for e in reply.get("writeErrors", [])]
            if command.lower() == "getlasterror" and reply.get("err"):
                error_code = int(reply.get("code", 0))
        self.server.events.write(
            ev="op", conn=self.peer, request_id=msg.request_id, opcode=wire.OPCODE_NAMES[msg.opcode],
            compressor=msg.compressor, command=command, db=db, collection=coll,
            error_code=error_code or 0, write_error_codes=write_errors, delay_ms=delay, replied=replied,
            user=self.user)

    async def handle(self, msg):
        """Answer one message; returns the bytes to send (possibly none)."""
        if msg.opcode == wire.OP_MSG:
            return await self.on_op_msg(msg)
        if msg.opcode == wire.OP_QUERY:
            return await self.on_op_query(msg)
        if msg.opcode == wire.OP_GET_MORE:
            return await self.on_get_more(msg)
        if msg.opcode == wire.OP_KILL_CURSORS:
            for cid in msg.cursor_ids:
                self.server.cursors.kill(cid)
            self.log_op(msg, "killCursors", None, None, replied=False)
            return b""
        if msg.opcode in (wire.OP_INSERT, wire.OP_UPDATE, wire.OP_DELETE):
            await self.on_legacy_write(msg)
            return b""
        raise wire.WireError("opcode %d is not a request" % msg.opcode)

    async def on_op_msg(self, msg):
        cmd = msg.body
        db = cmd.pop("$db", "admin")
        reply, delay = commands.run_command(self.server, self, db, cmd)
        if delay:
            await asyncio.sleep(delay / 1000)
        name = commands.command_name(cmd)
        if msg.more_to_come:
            self.log_op(msg, name, db, commands.command_collection(cmd), reply, delay, replied=False)
            return b""
        self.log_op(msg, name, db, commands.command_collection(cmd), reply, delay)
        return self.reply_bytes(msg, wire.OP_MSG, wire.op_msg_body(reply))

    async def on_op_query(self, msg):
        db, _, coll = msg.namespace.partition(".")
        query = msg.query
        if coll == "$cmd":
            cmd = query.get("$query", query) if "$query" in query else query
            reply, delay = commands.run_command(self.server, self, db, cmd)
            if delay:
                await asyncio.sleep(delay / 1000)
            self.log_op(msg, commands.command_name(cmd), db, commands.command_collection(cmd), reply, delay)
            return self.reply_bytes(msg, wire.OP_REPLY, wire.op_reply_body([reply]))
        return await self.on_legacy_find(msg, db, coll)

    async def on_legacy_find(self, msg, db, coll):
        query = msg.query
        flt = query.get("$query", SON()) if "$query" in query else query
        delay = self.server.config.slow_ms if coll == commands.SLOW_COLLECTION else 0
        if delay:
            await asyncio.sleep(delay / 1000)
        if coll == commands.FAIL_COLLECTION:
            err = SON([("$err", "find on %s failed: mock failure" % msg.namespace), ("code", 2)])
            self.log_op(msg, "find", db, coll, err, delay)
            return self.reply_bytes(msg, wire.OP_REPLY,
                                    wire.op_reply_body([err], flags=wire.REPLY_QUERY_FAILURE))
        docs = self.server.store.find(msg.namespace, flt, query.get("$orderby"), msg.skip, 0, msg.fields)
        n = msg.number_to_return
        # numberToReturn: 0 = server default, negative = one batch then close,
        # 1 behaves like -1.
        single = n < 0 or n == 1
        cid, batch = self.server.cursors.first_batch(msg.namespace, docs, abs(n), single)
        self.log_op(msg, "find", db, coll, SON(), delay)
        return self.reply_bytes(msg, wire.OP_REPLY,
                                wire.op_reply_body(batch, cursor_id=cid, flags=wire.REPLY_AWAIT_CAPABLE))

    async def on_get_more(self, msg):
        db, _, coll = msg.namespace.partition(".")
        delay = self.server.config.slow_ms if coll == commands.SLOW_COLLECTION else 0
        if delay:
            await asyncio.sleep(delay / 1000)
        got = self.server.cursors.more(msg.cursor_id, msg.number_to_return)
        if got is None:
            self.log_op(msg, "getMore", db, coll, SON(), delay, error_code=43)
            return self.reply_bytes(msg, wire.OP_REPLY,
                                    wire.op_reply_body([], flags=wire.REPLY_CURSOR_NOT_FOUND))
        start, batch, cid = got
        self.log_op(msg, "getMore", db, coll, SON(), delay)
        return self.reply_bytes(msg, wire.OP_REPLY,
                                wire.op_reply_body(batch, cursor_id=cid, starting_from=start,
                                                   flags=wire.REPLY_AWAIT_CAPABLE))

    async def on_legacy_write(self, msg):
        db, _, coll = msg.namespace.partition(".")
        delay = self.server.config.slow_ms if coll == commands.SLOW_COLLECTION else 0
        if delay:
            await asyncio.sleep(delay / 1000)
        st = self.server.store
        result = SON([("n", 0), ("err", None)])
        if coll == commands.FAIL_COLLECTION:
            result = SON([("n", 0), ("err", "write to %s failed: mock failure" % msg.namespace), ("code", 2)])
        elif msg.opcode == wire.OP_INSERT:
            continue_on_error = bool(msg.flags & 1)
            for doc in msg.documents:
                try:
                    st.insert(msg.namespace, doc)
                except store.DuplicateKey as exc:
                    result = SON([("n", 0), ("err", str(exc)), ("code", 11000)])
                    if not continue_on_error:
                        break
        elif msg.opcode == wire.OP_UPDATE:
            try:
                matched, _, up_id = st.update(msg.namespace, msg.selector, msg.update,
                                              multi=bool(msg.flags & 2), upsert=bool(msg.flags & 1))
                result = SON([("n", matched or (1 if up_id is not None else 0)),
                              ("updatedExisting", bool(matched)), ("err", None)])
                if up_id is not None:
                    result["upserted"] = up_id
            except store.DuplicateKey as exc:
                result = SON([("n", 0), ("err", str(exc)), ("code", 11000)])
        else:
            removed = st.delete(msg.namespace, msg.selector, 1 if msg.flags & 1 else 0)
            result = SON([("n", removed), ("err", None)])
        self.last_error = result
        name = {wire.OP_INSERT: "insert", wire.OP_UPDATE: "update", wire.OP_DELETE: "delete"}[msg.opcode]
        self.log_op(msg, name, db, coll, delay=delay, error_code=int(result.get("code", 0)), replied=False)


def peer_name(writer):
    addr = writer.get_extra_info("peername")
    if addr is None:
        return "?"
    host, port = addr[0], addr[1]
    return "[%s]:%d" % (host, port) if ":" in host else "%s:%d" % (host, port)


async def serve_connection(server, reader, writer):
    peer = peer_name(writer)
    conn = Connection(server, peer)
    server.events.write(ev="open", conn=peer, id=conn.id)
    try:
        while True:
            try:
                header = await reader.readexactly(wire.HEADER.size)
            except asyncio.IncompleteReadError as exc:
                if exc.partial:
                    raise wire.WireError("connection closed inside a message header")
                break
            length, rid, rto, opcode = wire.parse_header(header)
            try:
                body = await reader.readexactly(length - wire.HEADER.size)
            except asyncio.IncompleteReadError:
                raise wire.WireError("connection closed inside a %d-byte message" % length)
            msg = wire.parse_body(opcode, rid, rto, body)
            server.events.write(
                ev="msg", dir="request", conn=peer, request_id=rid, response_to=rto,
                opcode=wire.OPCODE_NAMES.get(opcode, str(opcode)),
                inner=wire.OPCODE_NAMES.get(msg.opcode) if msg.compressor else None, length=length)
            out = await conn.handle(msg)
            if out:
                writer.write(out)
                await writer.drain()
    except wire.WireError as exc:
        log("dropping %s: %s" % (peer, exc))
        server.events.write(ev="reject", conn=peer, reason=str(exc))
    except (ConnectionError, OSError) as exc:
        log("connection %s ended: %s" % (peer, exc))
    except Exception as exc:  # a request the handlers did not foresee: drop only this connection
        log("dropping %s after an internal error: %r" % (peer, exc))
        server.events.write(ev="reject", conn=peer, reason="internal error: %r" % exc)
    finally:
        server.events.write(ev="close", conn=peer, id=conn.id)
        writer.close()
        try:
            await writer.wait_closed()
        except (ConnectionError, OSError):
            pass


async def main_async(args):
    credentials = None
    if args.auth:
        password = os.environ.get(args.password_env) if args.password_env else None
        if password is None:
            password = args.password
        credentials = scram.Credentials(args.user, password)
    events = EventLog(args.event_log)
    server = Server(Config(args), credentials, events)

    listener = await asyncio.start_server(
        lambda r, w: serve_connection(server, r, w), host=args.host, port=args.port)
    port = listener.sockets[0].getsockname()[1]
    log("listening on %s port %d (wire versions %d-%d, compressors %s, auth %s)" % (
        args.host, port, args.min_wire_version, args.max_wire_version,
        args.compressors or "none", "on" if credentials else "off"))
    if args.port_file:
        tmp = args.port_file + ".tmp"
        with open(tmp, "w") as f:
            f.write("%d\n" % port)
        os.replace(tmp, args.port_file)

    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGINT, signal.SIGTERM):
        loop.add_signal_handler(sig, stop.set)
    try:
        if args.timeout > 0:
            try:
                await asyncio.wait_for(stop.wait(), args.timeout)
            except asyncio.TimeoutError:
                log("time limit of %gs reached" % args.timeout)
        else:
            await stop.wait()
    finally:
        listener.close()
        await listener.wait_closed()
        events.close()
        log("stopped")


def parse_args(argv=None):
    p = argparse.ArgumentParser(description="Mock MongoDB server for tests and packet captures.")
    p.add_argument("--host", default="127.0.0.1", help="address to listen on (loopback by default)")
    p.add_argument("--port", type=int, default=0, help="port, 0 picks a free one (default 0)")
    p.add_argument("--port-file", help="write the chosen port to this file once listening")
    p.add_argument("--event-log", help="append one JSON line per message and operation to this file")
    p.add_argument("--min-wire-version", type=int, default=0)
    p.add_argument("--max-wire-version", type=int, default=17,
                   help="17 = MongoDB 6.0 (OP_MSG); 3 makes drivers use OP_QUERY and legacy cursors")
    p.add_argument("--compressors", default=",".join(wire.available_compressors()),
                   help="comma-separated compressors offered to clients (default: all available)")
    p.add_argument("--slow-ms", type=int, default=250, help="delay for commands on the \"slow\" collection")
    p.add_argument("--auth", action="store_true", help="enable SCRAM-SHA-256 authentication")
    p.add_argument("--user", default="qvtest", help="user name accepted by SCRAM-SHA-256")
    p.add_argument("--password", default="qvtest-password", help="password of --user (test value)")
    p.add_argument("--password-env", help="read the password from this environment variable instead")
    p.add_argument("--auth-db", default="admin", help="database the user is defined in")
    p.add_argument("--no-speculative-auth", action="store_true",
                   help="ignore speculativeAuthenticate in the handshake, as servers before 4.4 do")
    p.add_argument("--timeout", type=float, default=0, help="stop by itself after this many seconds (0: never)")
    return p.parse_args(argv)


def main():
    args = parse_args()
    if args.compressors:
        unknown = set(args.compressors.split(",")) - set(wire.available_compressors())
        if unknown:
            sys.exit("mockmongod: compressors not available: %s" % ",".join(sorted(unknown)))
    asyncio.run(main_async(args))


if __name__ == "__main__":
    main()
