"""Command handlers of the mock server.

Every handler takes (server, conn, db, cmd) and returns a reply document.
Test behaviours keyed on the collection name are applied by run_command:
"slow" waits the configured delay, "fail" answers ok:0 with code 2, and a
duplicate _id (as in the "dup" collection) is write error 11000.
"""

import datetime
import itertools

from bson.binary import Binary
from bson.int64 import Int64
from bson.son import SON

import scram
import store as store_mod

DEFAULT_BATCH = 101
SLOW_COLLECTION = "slow"
FAIL_COLLECTION = "fail"

# Commands whose first value names the collection they act on.
_COLLECTION_FIRST = {
    "find", "insert", "update", "delete", "count", "distinct", "aggregate",
    "createIndexes", "drop", "create", "listIndexes", "findAndModify",
    "findandmodify", "killCursors", "collStats", "dropIndexes",
}


class CommandError(Exception):
    def __init__(self, code, code_name, errmsg):
        super().__init__(errmsg)
        self.code = code
        self.code_name = code_name
        self.errmsg = errmsg


def error_reply(code, code_name, errmsg):
    return SON([("ok", 0.0), ("errmsg", errmsg), ("code", code), ("codeName", code_name)])


def command_name(cmd):
    return next(iter(cmd), "")


def command_collection(cmd):
    name = command_name(cmd)
    if name == "getMore":
        return cmd.get("collection")
    if name in _COLLECTION_FIRST:
        value = cmd[name]
        return value if isinstance(value, str) else None
    return None


class Cursor:
    def __init__(self, cursor_id, ns, docs):
        self.id = cursor_id
        self.ns = ns
        self.docs = docs
        self.pos = 0

    def next_batch(self, size):
        end = len(self.docs) if size <= 0 else min(len(self.docs), self.pos + size)
        batch = self.docs[self.pos:end]
        start = self.pos
        self.pos = end
        return start, batch

    @property
    def exhausted(self):
        return self.pos >= len(self.docs)


class Cursors:
    def __init__(self):
        # Deterministic but realistic-looking 63-bit ids.
        self._ids = (7_340_000_000_000_000 + n * 1_000_003 for n in itertools.count(1))
        self.open = {}

    def first_batch(self, ns, docs, batch_size, single_batch=False):
        """Register a cursor if more documents remain; return (id, batch)."""
        cur = Cursor(0, ns, docs)
        _, batch = cur.next_batch(batch_size if batch_size > 0 else DEFAULT_BATCH)
        if cur.exhausted or single_batch:
            return 0, batch
        cur.id = next(self._ids)
        self.open[cur.id] = cur
        return cur.id, batch

    def more(self, cursor_id, batch_size):
        """Return (starting position, batch, id still open or 0), or None if unknown."""
        cur = self.open.get(cursor_id)
        if cur is None:
            return None
        start, batch = cur.next_batch(batch_size)
        if cur.exhausted:
            del self.open[cursor_id]
            return start, batch, 0
        return start, batch, cur.id

    def kill(self, cursor_id):
        return self.open.pop(cursor_id, None) is not None


def cursor_reply(ns, cursor_id, batch, key="firstBatch"):
    return SON([("cursor", SON([("id", Int64(cursor_id)), ("ns", ns), (key, batch)])), ("ok", 1.0)])


# --- handshake and session commands --------------------------------------

def cmd_hello(server, conn, db, cmd):
    name = command_name(cmd)
    cfg = server.config
    reply = SON()
    if cmd.get("helloOk"):
        reply["helloOk"] = True
    reply["isWritablePrimary" if name == "hello" else "ismaster"] = True
    reply["maxBsonObjectSize"] = 16 * 1024 * 1024
    reply["maxMessageSizeBytes"] = 48_000_000
    reply["maxWriteBatchSize"] = 100_000
    reply["localTime"] = datetime.datetime.now(datetime.timezone.utc)
    if cfg.max_wire_version >= 6:
        reply["logicalSessionTimeoutMinutes"] = 30
    reply["connectionId"] = conn.id
    reply["minWireVersion"] = cfg.min_wire_version
    reply["maxWireVersion"] = cfg.max_wire_version
    reply["readOnly"] = False
    offered = cmd.get("compression")
    if offered is not None:
        # Answer with the client's offers we support, in the client's order;
        # the client then compresses with the first of them.
        conn.compressors = [c for c in offered if c in cfg.compressors]
        reply["compression"] = conn.compressors
    mechs_for = cmd.get("saslSupportedMechs")
    if mechs_for and server.credentials is not None:
        if mechs_for == "%s.%s" % (cfg.auth_db, server.credentials.user):
            reply["saslSupportedMechs"] = ["SCRAM-SHA-256"]
    login = cmd.get("speculativeAuthenticate")
    if login is not None and cfg.speculative_auth and server.credentials is not None:
        answer = _speculative_login(server, conn, login)
        if answer is not None:
            reply["speculativeAuthenticate"] = answer
    reply["ok"] = 1.0
    return reply


def _speculative_login(server, conn, login):
    """The first step of a login sent inside the handshake, answered as saslStart would
    be (without "ok"); the client goes on with saslContinue. A login that cannot start
    is left out of the reply, and the client then logs in the usual way."""
    if command_name(login) != "saslStart":
        return None
    try:
        answer = cmd_sasl_start(server, conn, login.get("db"), login)
    except CommandError:
        return None
    answer.pop("ok", None)
    return answer


def cmd_sasl_start(server, conn, db, cmd):
    if server.credentials is None:
        raise CommandError(334, "MechanismUnavailable", "authentication is not enabled on this server")
    mechanism = cmd.get("mechanism")
    if mechanism != "SCRAM-SHA-256":
        raise CommandError(334, "MechanismUnavailable",
                           "Received authentication for mechanism %s which is not enabled" % mechanism)
    if db != server.config.auth_db:
        raise CommandError(18, "AuthenticationFailed", "Authentication failed.")
    conn.conversation_id += 1
    conn.sasl = scram.Conversation(server.credentials)
    return _sasl_step(conn, cmd)


def cmd_sasl_continue(server, conn, db, cmd):
    if conn.sasl is None or cmd.get("conversationId") != conn.conversation_id:
        raise CommandError(17, "ProtocolError", "No SASL session state found")
    return _sasl_step(conn, cmd)


def _sasl_step(conn, cmd):
    if command_name(cmd) == "saslStart":
        conn.skip_empty_exchange = bool((cmd.get("options") or {}).get("skipEmptyExchange"))
    try:
        payload, done = conn.sasl.step(bytes(cmd.get("payload", b"")))
    except scram.ScramError:
        conn.sasl = None
        raise CommandError(18, "AuthenticationFailed", "Authentication failed.")
    if conn.sasl.state == "verified" and conn.skip_empty_exchange:
        done = True
    if done:
        conn.user = conn.sasl.creds.user
        conn.sasl = None
    return SON([("conversationId", conn.conversation_id), ("done", done),
                ("payload", Binary(payload)), ("ok", 1.0)])


def cmd_ok(server, conn, db, cmd):
    return SON([("ok", 1.0)])


def cmd_build_info(server, conn, db, cmd):
    return SON([("version", "6.0.0-mock"), ("versionArray", [6, 0, 0, 0]),
                ("maxBsonObjectSize", 16 * 1024 * 1024), ("ok", 1.0)])


def cmd_whatsmyuri(server, conn, db, cmd):
    return SON([("you", conn.peer), ("ok", 1.0)])


def cmd_get_last_error(server, conn, db, cmd):
    reply = SON(conn.last_error)
    reply["connectionId"] = conn.id
    reply["ok"] = 1.0
    return reply


# --- reads ------------------------------------------------------------------

def cmd_find(server, conn, db, cmd):
    ns = "%s.%s" % (db, cmd["find"])
    docs = server.store.find(ns, cmd.get("filter"), cmd.get("sort"), cmd.get("skip", 0),
                             cmd.get("limit", 0), cmd.get("projection"))
    cid, batch = server.cursors.first_batch(ns, docs, cmd.get("batchSize", 0), cmd.get("singleBatch", False))
    return cursor_reply(ns, cid, batch)


def cmd_get_more(server, conn, db, cmd):
    ns = "%s.%s" % (db, cmd.get("collection"))
    got = server.cursors.more(int(cmd["getMore"]), cmd.get("batchSize", 0))
    if got is None:
        raise CommandError(43, "CursorNotFound", "cursor id %d not found" % cmd["getMore"])
    _, batch, cid = got
    return cursor_reply(ns, cid, batch, key="nextBatch")


def cmd_kill_cursors(server, conn, db, cmd):
    killed, missing = [], []
    for cid in cmd.get("cursors", []):
        (killed if server.cursors.kill(int(cid)) else missing).append(Int64(cid))
    return SON([("cursorsKilled", killed), ("cursorsNotFound", missing),
                ("cursorsAlive", []), ("cursorsUnknown", []), ("ok", 1.0)])


def cmd_count(server, conn, db, cmd):
    ns = "%s.%s" % (db, cmd["count"])
    n = len(server.store.find(ns, cmd.get("query"), skip=cmd.get("skip", 0), limit=cmd.get("limit", 0)))
    return SON([("n", n), ("ok", 1.0)])


def cmd_distinct(server, conn, db, cmd):
    ns = "%s.%s" % (db, cmd["distinct"])
    values = []
    for d in server.store.find(ns, cmd.get("query")):
        v = store_mod.get_path(d, cmd.get("key", ""))
        for item in (v if isinstance(v, list) else [v]):
            if item is not store_mod._MISSING and item not in values:
                values.append(item)
    return SON([("values", values), ("ok", 1.0)])


def _group(docs, spec):
    def value_of(doc, expr):
        if isinstance(expr, str) and expr.startswith("$"):
            v = store_mod.get_path(doc, expr[1:])
            return None if v is store_mod._MISSING else v
        return expr

    groups = {}
    for d in docs:
        key = value_of(d, spec.get("_id"))
        out = groups.setdefault(repr(key), SON([("_id", key)]))
        for field, acc in spec.items():
            if field == "_id" or not isinstance(acc, dict) or not acc:
                continue
            op, expr = next(iter(acc.items()))
            v = value_of(d, expr)
            if op == "$sum":
                out[field] = out.get(field, 0) + (v if isinstance(v, (int, float)) else 0)
            elif op in ("$max", "$min"):
                cur = out.get(field)
                if cur is None or (v is not None and (v > cur if op == "$max" else v < cur)):
                    out[field] = v
            else:
                out.setdefault(field, v)
    return list(groups.values())


def cmd_aggregate(server, conn, db, cmd):
    target = cmd["aggregate"]
    ns = "%s.%s" % (db, target if isinstance(target, str) else "$cmd.aggregate")
    docs = server.store.find(ns, None) if isinstance(target, str) else []
    for stage in cmd.get("pipeline", []):
        op, arg = next(iter(stage.items()))
        if op == "$match":
            docs = [d for d in docs if store_mod.matches(d, arg)]
        elif op == "$sort":
            docs = store_mod.sort_docs(docs, arg)
        elif op == "$skip":
            docs = docs[arg:]
        elif op == "$limit":
            docs = docs[:arg]
        elif op == "$project":
            docs = [store_mod.project(d, arg) for d in docs]
        elif op == "$count":
            docs = [SON([(arg, len(docs))])]
        elif op == "$group":
            docs = _group(docs, arg)
        # other stages pass the documents through unchanged
    cursor_opts = cmd.get("cursor") or {}
    cid, batch = server.cursors.first_batch(ns, docs, cursor_opts.get("batchSize", 0))
    return cursor_reply(ns, cid, batch)


def cmd_list_collections(server, conn, db, cmd):
    flt = cmd.get("filter") or {}
    batch = []
    for name in server.store.names(db):
        info = SON([("name", name), ("type", "collection")])
        if not cmd.get("nameOnly"):
            info["options"] = SON()
            info["info"] = SON([("readOnly", False)])
            info["idIndex"] = SON([("v", 2), ("key", SON([("_id", 1)])), ("name", "_id_")])
        if store_mod.matches(info, flt):
            batch.append(info)
    return cursor_reply("%s.$cmd.listCollections" % db, 0, batch)


def cmd_list_indexes(server, conn, db, cmd):
    ns = "%s.%s" % (db, cmd["listIndexes"])
    if ns not in server.store.collections:
        raise CommandError(26, "NamespaceNotFound", "ns does not exist: %s" % ns)
    return cursor_reply(ns, 0, list(server.store.indexes[ns]))


def cmd_list_databases(server, conn, db, cmd):
    names = sorted({ns.split(".", 1)[0] for ns in server.store.collections})
    dbs = [SON([("name", n), ("sizeOnDisk", 8192), ("empty", False)]) for n in names]
    return SON([("databases", dbs), ("totalSize", 8192 * len(dbs)), ("ok", 1.0)])


# --- writes -----------------------------------------------------------------

def _write_error(index, exc):
    return SON([("index", index), ("code", 11000), ("errmsg", str(exc))])


def _write_reply(reply, errors):
    if errors:
        reply["writeErrors"] = errors
    reply["ok"] = 1.0
    return reply


def cmd_insert(server, conn, db, cmd):
    ns = "%s.%s" % (db, cmd["insert"])
    ordered = cmd.get("ordered", True)
    n, errors = 0, []
    for i, doc in enumerate(cmd.get("documents", [])):
        try:
            server.store.insert(ns, doc)
            n += 1
        except store_mod.DuplicateKey as exc:
            errors.append(_write_error(i, exc))
            if ordered:
                break
    return _write_reply(SON([("n", n)]), errors)


def cmd_update(server, conn, db, cmd):
    ns = "%s.%s" % (db, cmd["update"])
    n = modified = 0
    upserted, errors = [], []
    for i, u in enumerate(cmd.get("updates", [])):
        try:
            m, mod, up_id = server.store.update(ns, u.get("q"), u.get("u", {}), u.get("multi", False),
                                                u.get("upsert", False))
        except store_mod.DuplicateKey as exc:
            errors.append(_write_error(i, exc))
            if cmd.get("ordered", True):
                break
            continue
        n += m
        modified += mod
        if up_id is not None:
            n += 1
            upserted.append(SON([("index", i), ("_id", up_id)]))
    reply = SON([("n", n), ("nModified", modified)])
    if upserted:
        reply["upserted"] = upserted
    return _write_reply(reply, errors)


def cmd_delete(server, conn, db, cmd):
    ns = "%s.%s" % (db, cmd["delete"])
    n = sum(server.store.delete(ns, d.get("q"), d.get("limit", 0)) for d in cmd.get("deletes", []))
    return SON([("n", n), ("ok", 1.0)])


def cmd_find_and_modify(server, conn, db, cmd):
    name = command_name(cmd)
    ns = "%s.%s" % (db, cmd[name])
    found = server.store.find(ns, cmd.get("query"), cmd.get("sort"), limit=1)
    before = found[0] if found else None
    after = None
    if cmd.get("remove"):
        if before is not None:
            server.store.delete(ns, {"_id": before["_id"]}, 1)
        last = SON([("n", 1 if before else 0)])
    else:
        flt = {"_id": before["_id"]} if before is not None else cmd.get("query")
        m, _, up_id = server.store.update(ns, flt, cmd.get("update", {}), upsert=cmd.get("upsert", False))
        last = SON([("n", 1 if (m or up_id is not None) else 0), ("updatedExisting", bool(m))])
        if up_id is not None:
            last["upserted"] = up_id
        key = before["_id"] if before is not None else up_id
        if key is not None:
            after = server.store.find(ns, {"_id": key}, limit=1)[0]
    value = after if cmd.get("new") else before
    return SON([("lastErrorObject", last), ("value", value), ("ok", 1.0)])


def cmd_create_indexes(server, conn, db, cmd):
    ns = "%s.%s" % (db, cmd["createIndexes"])
    created = ns not in server.store.collections
    server.store.coll(ns, create=True)
    before = len(server.store.indexes[ns])
    for spec in cmd.get("indexes", []):
        if all(i.get("name") != spec.get("name") for i in server.store.indexes[ns]):
            server.store.indexes[ns].append(SON([("v", 2), ("key", spec.get("key")), ("name", spec.get("name"))]))
    return SON([("createdCollectionAutomatically", created), ("numIndexesBefore", before),
                ("numIndexesAfter", len(server.store.indexes[ns])), ("ok", 1.0)])


def cmd_create(server, conn, db, cmd):
    server.store.coll("%s.%s" % (db, cmd["create"]), create=True)
    return SON([("ok", 1.0)])


def cmd_drop(server, conn, db, cmd):
    ns = "%s.%s" % (db, cmd["drop"])
    n = len(server.store.indexes.get(ns, []))
    server.store.drop(ns)
    return SON([("nIndexesWas", n), ("ns", ns), ("ok", 1.0)])


def cmd_drop_database(server, conn, db, cmd):
    server.store.drop_database(db)
    return SON([("dropped", db), ("ok", 1.0)])


HANDLERS = {
    "hello": cmd_hello, "isMaster": cmd_hello, "ismaster": cmd_hello,
    "saslStart": cmd_sasl_start, "saslContinue": cmd_sasl_continue,
    "ping": cmd_ok, "endSessions": cmd_ok, "logout": cmd_ok, "dropIndexes": cmd_ok,
    "buildInfo": cmd_build_info, "buildinfo": cmd_build_info, "whatsmyuri": cmd_whatsmyuri,
    "getLastError": cmd_get_last_error, "getlasterror": cmd_get_last_error,
    "find": cmd_find, "getMore": cmd_get_more, "killCursors": cmd_kill_cursors,
    "count": cmd_count, "distinct": cmd_distinct, "aggregate": cmd_aggregate,
    "listCollections": cmd_list_collections, "listIndexes": cmd_list_indexes,
    "listDatabases": cmd_list_databases,
    "insert": cmd_insert, "update": cmd_update, "delete": cmd_delete,
    "findAndModify": cmd_find_and_modify, "findandmodify": cmd_find_and_modify,
    "createIndexes": cmd_create_indexes, "create": cmd_create, "drop": cmd_drop,
    "dropDatabase": cmd_drop_database,
}


def run_command(server, conn, db, cmd):
    """Run one command; return (reply, delay in ms). The caller waits the delay."""
    name = command_name(cmd)
    coll = command_collection(cmd)
    delay = server.config.slow_ms if coll == SLOW_COLLECTION else 0
    if coll == FAIL_COLLECTION:
        return error_reply(2, "BadValue", "%s on %s.%s failed: mock failure" % (name, db, coll)), delay
    handler = HANDLERS.get(name)
    if handler is None:
        return error_reply(59, "CommandNotFound", "no such command: '%s'" % name), delay
    try:
        return handler(server, conn, db, cmd), delay
    except CommandError as exc:
        return error_reply(exc.code, exc.code_name, exc.errmsg), delay
    except (KeyError, TypeError, ValueError, AttributeError) as exc:
        return error_reply(9, "FailedToParse", "%s: bad command: %s" % (name, exc)), delay
