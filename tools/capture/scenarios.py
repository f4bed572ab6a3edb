#!/usr/bin/python3
"""Client side of the capture scenarios: pymongo, plus small raw-socket
clients for what drivers no longer send (legacy write opcodes, garbage on
the database port, a request written one byte at a time).

Usage: scenarios.py NAME --host H --port P [options]
Exits non-zero when anything the scenario expects does not happen.
"""

import argparse
import os
import socket
import ssl
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "mockmongod"))

import pymongo  # noqa: E402
from bson.codec_options import CodecOptions  # noqa: E402
from bson.son import SON  # noqa: E402
from pymongo import message as pymongo_message  # noqa: E402
from pymongo.errors import BulkWriteError, OperationFailure  # noqa: E402
from pymongo.write_concern import WriteConcern  # noqa: E402

import wire  # noqa: E402

COMMENT = "app=web user=bob"


class ScenarioError(Exception):
    pass


def check(cond, what):
    if not cond:
        raise ScenarioError(what)


def expect_error(code, fn, *args, **kwargs):
    """Run fn and require a server error with this code."""
    try:
        fn(*args, **kwargs)
    except BulkWriteError as exc:
        got = exc.details["writeErrors"][0]["code"]
    except OperationFailure as exc:
        got = exc.code
    else:
        raise ScenarioError("%s succeeded, expected error %d" % (getattr(fn, "__name__", fn), code))
    check(got == code, "expected error %d, got %s" % (code, got))


def client(args, **kwargs):
    kwargs.setdefault("serverSelectionTimeoutMS", 10000)
    kwargs.setdefault("appname", "qv-fixture")
    host = "[%s]" % args.host if ":" in args.host else args.host
    return pymongo.MongoClient(host, args.port, **kwargs)


def crud_ops(db, large=True):
    """The basic CRUD mix shared by several scenarios."""
    users = db.users
    db.client.admin.command("ping")
    users.insert_one({"_id": 1, "name": "alice", "age": 34, "status": "A"})
    users.insert_many([{"_id": i, "name": "user%d" % i, "age": 18 + i % 50, "status": "AB"[i % 2]}
                       for i in range(2, 40)])
    if large:
        # Large enough to span many TCP segments.
        users.insert_one({"_id": 100, "name": "big", "bio": "x" * 40000, "age": 50})
        users.insert_many([{"_id": 101 + i, "name": "wide%d" % i, "blob": "y" * 8000} for i in range(3)])
    check(users.find_one({"name": "alice"})["age"] == 34, "find_one alice")
    check(len(list(users.find({"age": {"$gt": 30}}, comment=COMMENT))) > 0, "find with comment")
    list(users.find({"$comment": COMMENT, "age": {"$lt": 20}}))
    list(users.find({"status": "A"}, {"name": 1}).sort("age", -1).limit(5))
    users.update_one({"_id": 1}, {"$set": {"status": "B"}, "$inc": {"age": 1}})
    users.update_many({"status": "A"}, {"$set": {"flag": True}})
    users.replace_one({"_id": 2}, {"name": "replaced", "age": 99})
    users.update_one({"_id": 500}, {"$set": {"name": "upserted"}}, upsert=True)
    users.find_one_and_update({"_id": 3}, {"$inc": {"age": 5}})
    users.estimated_document_count()
    users.count_documents({"age": {"$gte": 40}})
    users.distinct("status", {"age": {"$lt": 60}})
    list(users.aggregate([{"$match": {"status": "B"}}, {"$group": {"_id": "$status", "n": {"$sum": 1}}}],
                         comment=COMMENT))
    users.delete_one({"_id": 2})
    users.delete_many({"age": {"$gt": 60}})
    users.create_index([("name", pymongo.ASCENDING)])
    check("users" in db.list_collection_names(), "listCollections")
    list(users.list_indexes())


def scenario_crud(args):
    c = client(args)
    db = c.shop
    crud_ops(db)
    # Unacknowledged write: an OP_MSG with moreToCome and no reply.
    db.get_collection("orders", write_concern=WriteConcern(w=0)).insert_one({"item": "pen", "qty": 2})
    c.admin.command("ping")
    db.users.drop()
    db.orders.drop()
    c.close()


def scenario_crud_small(args):
    c = client(args)
    crud_ops(c.shop, large=False)
    c.shop.users.drop()
    c.close()


def scenario_compress(args):
    c = client(args, compressors=args.compressor)
    db = c.metrics
    db.events.insert_many([{"_id": i, "kind": "click", "n": i, "pad": "z" * 200} for i in range(60)])
    check(len(list(db.events.find({"kind": "click"}).batch_size(15))) == 60, "compressed multi-batch find")
    db.events.update_many({"n": {"$lt": 10}}, {"$set": {"kind": "view"}})
    db.events.count_documents({"kind": "view"})
    list(db.events.aggregate([{"$group": {"_id": "$kind", "n": {"$sum": 1}}}]))
    db.events.delete_many({"n": {"$gte": 50}})
    db.events.drop()
    c.close()


def scenario_auth(args):
    c = client(args, username=args.user, password=args.password, authSource="admin",
               authMechanism="SCRAM-SHA-256")
    db = c.secure
    db.notes.insert_one({"_id": 1, "text": "hello"})
    check(db.notes.find_one({"_id": 1})["text"] == "hello", "authenticated find")
    db.notes.count_documents({})
    c.close()
    bad = client(args, username=args.user, password=args.password + "-wrong", authSource="admin",
                 authMechanism="SCRAM-SHA-256")
    expect_error(18, bad.secure.notes.find_one)
    bad.close()


def scenario_auth_speculative(args):
    """Logins as drivers make them with MongoDB 4.4 and later: the first step rides in the
    handshake, the rest is saslContinue. Then a duplicate-key insert as the logged-in user
    and a login with a wrong password."""
    c = client(args, username=args.user, password=args.password, authSource="admin",
               authMechanism="SCRAM-SHA-256")
    db = c.secure
    db.accounts.insert_one({"_id": 1, "name": "first"})
    expect_error(11000, db.accounts.insert_one, {"_id": 1, "name": "again"})
    check(db.accounts.find_one({"_id": 1})["name"] == "first", "authenticated find")
    db.accounts.drop()
    c.close()
    bad = client(args, username=args.user, password=args.password + "-wrong", authSource="admin",
                 authMechanism="SCRAM-SHA-256")
    expect_error(18, bad.secure.accounts.find_one)
    bad.close()


def scenario_cursors(args):
    c = client(args)
    items = c.store.items
    items.insert_many([{"_id": i, "sku": "sku%03d" % i, "price": i * 3} for i in range(95)])
    check(len(list(items.find().batch_size(10))) == 95, "full multi-batch find")
    check(len(list(items.find({"price": {"$gte": 30}}).batch_size(20).limit(50))) == 50, "find with limit")
    early = items.find().batch_size(10)
    next(early)
    early.close()  # cursor still open on the server: killCursors
    check(len(list(items.aggregate([{"$match": {"price": {"$lt": 150}}}], batchSize=15))) == 50,
          "multi-batch aggregate")
    items.drop()
    c.close()


def scenario_errors(args):
    c = client(args)
    db = c.shop
    expect_error(2, db.fail.find_one, {"x": 1})
    expect_error(2, db.fail.insert_one, {"x": 1})
    expect_error(2, db.fail.update_one, {"x": 1}, {"$set": {"y": 2}})
    expect_error(2, lambda: list(db.fail.aggregate([{"$match": {"x": 1}}])))
    db.dup.insert_one({"_id": 1, "v": "first"})
    expect_error(11000, db.dup.insert_one, {"_id": 1, "v": "again"})
    expect_error(11000, db.dup.insert_many, [{"_id": 2}, {"_id": 1}, {"_id": 3}])
    expect_error(59, db.command, "noSuchCommand")
    start = time.monotonic()
    db.slow.insert_one({"_id": 1, "v": 1})
    db.slow.find_one({"_id": 1})
    db.slow.count_documents({})
    check(time.monotonic() - start >= 3 * args.slow_ms / 1000, "slow commands were not delayed")
    db.dup.drop()
    c.close()


def scenario_legacy(args):
    # Against a server of wire version 3 pymongo sends commands as OP_QUERY
    # on "db.$cmd" and reads with OP_QUERY / OP_GET_MORE / OP_KILL_CURSORS.
    c = client(args)
    items = c.old.items
    items.insert_many([{"_id": i, "v": i} for i in range(30)])
    check(len(list(items.find().batch_size(8))) == 30, "legacy multi-batch find")
    early = items.find({"v": {"$gte": 5}}).batch_size(5)
    next(early)
    early.close()
    items.update_one({"_id": 1}, {"$set": {"v": 100}})
    items.delete_many({"v": {"$lt": 5}})
    items.count_documents({})
    expect_error(2, items.database.fail.find_one)
    items.drop()
    c.close()


class RawClient:
    """A plain socket speaking hand-built legacy messages."""

    def __init__(self, host, port):
        self.sock = socket.create_connection((host, port), timeout=10)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.next_id = 1

    def send(self, opcode, body):
        rid = self.next_id
        self.next_id += 1
        self.sock.sendall(wire.frame(opcode, rid, 0, body))
        return rid

    def recv_exact(self, n):
        buf = b""
        while len(buf) < n:
            chunk = self.sock.recv(n - len(buf))
            if not chunk:
                raise ScenarioError("server closed the connection")
            buf += chunk
        return buf

    def recv_reply(self, rid):
        length, _, response_to, opcode = wire.parse_header(self.recv_exact(wire.HEADER.size))
        body = self.recv_exact(length - wire.HEADER.size)
        check(opcode == wire.OP_REPLY and response_to == rid, "expected OP_REPLY to request %d" % rid)
        return wire.parse_reply(body)

    def query(self, ns, q, number_to_return=-1):
        return self.recv_reply(self.send(wire.OP_QUERY, wire.op_query_body(ns, q, 0, number_to_return)))

    def command(self, db, cmd):
        return self.query(db + ".$cmd", cmd)[3][0]

    def close(self):
        self.sock.close()


def scenario_legacy_raw(args):
    r = RawClient(args.host, args.port)
    check(r.command("admin", SON([("isMaster", 1)]))["ok"] == 1, "isMaster")
    ns = "legacy.items"
    r.send(wire.OP_INSERT, wire.op_insert_body(ns, [{"_id": i, "v": i} for i in range(12)]))
    check(r.command("legacy", SON([("getlasterror", 1)]))["err"] is None, "insert getlasterror")
    r.send(wire.OP_INSERT, wire.op_insert_body("legacy.dup", [{"_id": 1}]))
    r.send(wire.OP_INSERT, wire.op_insert_body("legacy.dup", [{"_id": 1}]))
    check(r.command("legacy", SON([("getlasterror", 1)])).get("code") == 11000, "duplicate getlasterror")
    r.send(wire.OP_UPDATE, wire.op_update_body(ns, {"_id": 3}, {"$set": {"v": 33}}))
    check(r.command("legacy", SON([("getLastError", 1)]))["n"] == 1, "update getlasterror")
    r.send(wire.OP_UPDATE, wire.op_update_body(ns, {"v": {"$gt": 5}}, {"$inc": {"v": 1}}, flags=2))
    r.send(wire.OP_DELETE, wire.op_delete_body(ns, {"_id": 0}, flags=1))
    check(r.command("legacy", SON([("getlasterror", 1)]))["n"] == 1, "delete getlasterror")
    # A cursor read to the end with OP_GET_MORE.
    flags, cid, _, docs = r.query(ns, {"v": {"$gte": 0}}, number_to_return=4)
    seen = len(docs)
    while cid:
        rid = r.send(wire.OP_GET_MORE, wire.op_get_more_body(ns, cid, 4))
        flags, cid, _, docs = r.recv_reply(rid)
        seen += len(docs)
    check(seen == 11, "legacy cursor returned %d documents" % seen)
    # A cursor abandoned with OP_KILL_CURSORS.
    _, cid, _, _ = r.query(ns, {}, number_to_return=3)
    check(cid != 0, "cursor left open")
    r.send(wire.OP_KILL_CURSORS, wire.op_kill_cursors_body([cid]))
    # OP_GET_MORE on the killed cursor: CursorNotFound.
    flags, _, _, _ = r.recv_reply(r.send(wire.OP_GET_MORE, wire.op_get_more_body(ns, cid, 3)))
    check(flags & wire.REPLY_CURSOR_NOT_FOUND, "CursorNotFound flag")
    # A legacy query that fails: QueryFailure with $err.
    flags, _, _, docs = r.query("legacy.fail", {"x": 1})
    check(flags & wire.REPLY_QUERY_FAILURE and docs[0]["code"] == 2, "QueryFailure")
    # A slow legacy write, then its getlasterror.
    r.send(wire.OP_INSERT, wire.op_insert_body("legacy.slow", [{"_id": 1}]))
    r.command("legacy", SON([("getlasterror", 1)]))
    r.close()


def scenario_concurrent(args):
    n = args.connections
    c = client(args, maxPoolSize=n, minPoolSize=0)
    c.load.seed.insert_one({"_id": 0})
    barrier = threading.Barrier(n, timeout=30)
    errors = []

    def worker(i):
        try:
            barrier.wait()
            # All workers are inside a slow command at once, so the pool
            # must open one connection per worker.
            c.load.slow.find_one({"w": i})
            c.load.work.insert_one({"_id": i, "w": i})
            c.load.work.find_one({"_id": i})
        except Exception as exc:  # reported below; a thread cannot raise to main
            errors.append(exc)

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    check(not errors, "worker errors: %s" % errors[:3])
    check(all(not t.is_alive() for t in threads), "workers did not finish")
    c.close()


def scenario_throughput(args):
    c = client(args, maxPoolSize=1)
    coll = c.tput.kv
    coll.insert_many([{"_id": i, "v": "value%d" % i} for i in range(10)])
    for i in range(args.count):
        coll.find_one({"_id": i % 10})
    c.close()


def tls_client_hello():
    """The bytes of a real TLS ClientHello, without a network round trip."""
    ctx = ssl.create_default_context()
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = ctx.wrap_bio(incoming, outgoing, server_hostname="localhost")
    try:
        tls.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return outgoing.read()


def send_and_wait_close(host, port, data, linger):
    with socket.create_connection((host, port), timeout=10) as s:
        s.sendall(data)
        s.settimeout(linger)
        try:
            while s.recv(4096):
                pass
        except socket.timeout:
            pass


def scenario_non_mongo(args):
    # An HTTP request: its first four bytes read as a huge message length,
    # so the server drops the connection at once.
    send_and_wait_close(args.host, args.port, b"GET / HTTP/1.1\r\nHost: localhost\r\nUser-Agent: qv-fixture\r\n\r\n", 2)
    # A TLS ClientHello: read as a header of a message that never completes.
    send_and_wait_close(args.host, args.port, tls_client_hello(), 0.5)
    # The server still answers a real driver afterwards.
    c = client(args)
    c.admin.command("ping")
    c.shop.users.find_one({"name": "alice"})
    c.close()


def scenario_bytewise(args):
    c = client(args)
    c.shop.users.insert_one({"_id": 1, "name": "bob", "age": 41})
    c.close()
    # The driver's own encoding of a find, written one byte per segment.
    cmd = SON([("find", "users"), ("filter", {"name": "bob"}), ("limit", 1), ("singleBatch", True)])
    rid, data = pymongo_message._op_msg(0, cmd, "shop", None, False, False, CodecOptions())[:2]
    with socket.create_connection((args.host, args.port), timeout=10) as s:
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        for i in range(len(data)):
            s.sendall(data[i:i + 1])
            time.sleep(0.002)
        header = b""
        while len(header) < wire.HEADER.size:
            chunk = s.recv(wire.HEADER.size - len(header))
            check(chunk, "server closed the connection")
            header += chunk
        length, _, response_to, opcode = wire.parse_header(header)
        check(opcode == wire.OP_MSG and response_to == rid, "reply to the byte-wise request")


SCENARIOS = {
    "crud": scenario_crud,
    "crud_small": scenario_crud_small,
    "compress": scenario_compress,
    "auth": scenario_auth,
    "auth_speculative": scenario_auth_speculative,
    "cursors": scenario_cursors,
    "errors": scenario_errors,
    "legacy": scenario_legacy,
    "legacy_raw": scenario_legacy_raw,
    "concurrent": scenario_concurrent,
    "throughput": scenario_throughput,
    "non_mongo": scenario_non_mongo,
    "bytewise": scenario_bytewise,
}


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("name", choices=sorted(SCENARIOS))
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--compressor", default="zlib")
    p.add_argument("--user", default="qvtest")
    p.add_argument("--password", default="qvtest-password")
    p.add_argument("--slow-ms", type=int, default=250)
    p.add_argument("--connections", type=int, default=50)
    p.add_argument("--count", type=int, default=2000)
    args = p.parse_args()
    try:
        SCENARIOS[args.name](args)
    except (ScenarioError, pymongo.errors.PyMongoError, OSError) as exc:
        print("scenario %s failed: %s: %s" % (args.name, type(exc).__name__, exc), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
