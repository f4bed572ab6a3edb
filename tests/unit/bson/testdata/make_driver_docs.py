#!/usr/bin/python3
"""Writes driver_docs.bson (documents encoded by the real pymongo driver, one after the
other) and driver_docs.jsonl (for each document, its expected canonical text, built here
independently from the input values). Run with the system Python: /usr/bin/python3."""
import base64
import datetime
import json
import os
import uuid

import bson
from bson.binary import Binary
from bson.code import Code
from bson.decimal128 import Decimal128
from bson.int64 import Int64
from bson.max_key import MaxKey
from bson.min_key import MinKey
from bson.objectid import ObjectId
from bson.regex import Regex
from bson.son import SON
from bson.timestamp import Timestamp

HERE = os.path.dirname(os.path.abspath(__file__))

session = Binary(uuid.UUID("1b4e28ba-2fa1-11d2-883f-0016d3cca427").bytes, 4)
cluster_time = SON([
    ("clusterTime", Timestamp(1614834367, 3)),
    ("signature", SON([("hash", Binary(b"\x00" * 20, 0)), ("keyId", Int64(0))])),
])
when = datetime.datetime(2021, 3, 4, 5, 6, 7, 120000)

DOCS = [
    SON([("find", "users"), ("filter", SON([("name", "x"), ("age", SON([("$gt", 30)]))])),
         ("limit", 10), ("lsid", SON([("id", session)])), ("$clusterTime", cluster_time),
         ("$db", "test")]),
    SON([("insert", "orders"), ("ordered", True),
         ("documents", [SON([("_id", ObjectId("5f3a9c0102030405060708ff")), ("when", when),
                             ("price", Decimal128("12.50")), ("qty", Int64(2 ** 53 + 1)),
                             ("neg", Int64(-(2 ** 60))), ("ratio", 0.25), ("big", 1e21),
                             ("tags", ["a", "<b>", "caf\u00e9 \u2028"]),
                             ("nested", [[1, 2], SON([("k", None)])])])]),
         ("$db", "shop")]),
    SON([("hello", 1), ("helloOk", True),
         ("client", SON([("driver", SON([("name", "PyMongo"), ("version", "3.11.0")])),
                         ("os", SON([("type", "Linux")]))])),
         ("compression", []), ("$db", "admin")]),
    SON([("saslStart", 1), ("mechanism", "SCRAM-SHA-256"),
         ("payload", Binary(b"n,,n=alice,r=abcdef", 0)), ("autoAuthorize", 1),
         ("options", SON([("skipEmptyExchange", True)])), ("$db", "admin")]),
    SON([("update", "c"), ("updates", [SON([("q", SON([("a", Regex("^a", "i"))])),
                                             ("u", SON([("$set", SON([("b", 1.5)]))])),
                                             ("upsert", False)])]), ("$db", "t")]),
    SON([("aggregate", "c"), ("pipeline", [SON([("$match", SON([("x", MinKey())]))]),
                                            SON([("$limit", MaxKey())])]),
         ("cursor", SON()), ("$where", Code("this.a > 1")),
         ("fn", Code("f(x)", SON([("x", 1), ("a", "s")]))), ("$db", "t")]),
    SON([("ts", Timestamp(0, 0)), ("epoch", datetime.datetime(1970, 1, 1)),
         ("old", datetime.datetime(1, 1, 1)), ("uuid", session), ("user", Binary(b"\x01\x02", 0x80))]),
]


def canon(v):
    if isinstance(v, (SON, dict)):
        return [{k: canon(x)} for k, x in v.items()]
    return value(v)


def canon_map(v):
    out = {}
    for k, x in v.items():
        out[k] = canon_map(x) if isinstance(x, (SON, dict)) else value(x, as_map=True)
    return out


def value(v, as_map=False):
    if isinstance(v, (SON, dict)):
        return canon_map(v) if as_map else canon(v)
    if isinstance(v, list):
        return [value(x, as_map) for x in v]
    if isinstance(v, Code):
        return {"Code": str(v), "Scope": canon_map(v.scope) if v.scope is not None else None}
    if isinstance(v, bool) or v is None or isinstance(v, str):
        return v
    if isinstance(v, Int64):
        n = int(v)
        return {"$numberLong": str(n) if n >= 2 ** 53 + 1 else n}
    if isinstance(v, int):
        if -(2 ** 31) <= v < 2 ** 31:
            return v
        return {"$numberLong": str(v) if v >= 2 ** 53 + 1 else v}
    if isinstance(v, float):
        return v
    if isinstance(v, ObjectId):
        return {"$oid": str(v)}
    if isinstance(v, datetime.datetime):
        text = v.strftime("%Y-%m-%dT%H:%M:%S").rjust(19, "0")
        ms = v.microsecond // 1000
        if ms:
            text += "." + ("%03d" % ms).rstrip("0")
        return {"$date": text + "Z"}
    if isinstance(v, Binary):
        sub = 0 if v.subtype in (0, 2) else v.subtype
        return {"$binary": base64.b64encode(bytes(v)).decode(), "$type": "0x%x" % sub}
    if isinstance(v, bytes):
        return {"$binary": base64.b64encode(v).decode(), "$type": "0x0"}
    if isinstance(v, Timestamp):
        return {"$timestamp": {"t": v.time, "i": v.inc}}
    if isinstance(v, Regex):
        return {"$regex": v.pattern, "$options": "i"}
    if isinstance(v, Decimal128):
        return {}
    if isinstance(v, MinKey):
        return {"$minKey": 1}
    if isinstance(v, MaxKey):
        return {"$maxKey": 1}
    raise TypeError(type(v))


with open(os.path.join(HERE, "driver_docs.bson"), "wb") as f:
    for d in DOCS:
        f.write(bson.encode(d))
with open(os.path.join(HERE, "driver_docs.jsonl"), "w", encoding="utf-8") as f:
    for d in DOCS:
        f.write(json.dumps(canon(d), ensure_ascii=False) + "\n")
