"""In-memory collections with just enough query and update semantics for
drivers to see plausible results: equality and the common comparison
operators, $set/$unset/$inc/$push, replacement, upsert, unique _id.
"""

import copy
import itertools

from bson.objectid import ObjectId
from bson.son import SON

_MISSING = object()


class DuplicateKey(Exception):
    def __init__(self, ns, key):
        super().__init__("E11000 duplicate key error collection: %s index: _id_ dup key: { _id: %r }" % (ns, key))


def get_path(doc, path):
    cur = doc
    for part in path.split("."):
        if isinstance(cur, dict) and part in cur:
            cur = cur[part]
        elif isinstance(cur, list) and part.isdigit() and int(part) < len(cur):
            cur = cur[int(part)]
        else:
            return _MISSING
    return cur


def _cmp_key(value):
    # Order across types the way BSON comparison roughly does: numbers, text, other.
    if isinstance(value, bool):
        return (3, value)
    if isinstance(value, (int, float)):
        return (1, value)
    if isinstance(value, str):
        return (2, value)
    return (4, repr(value))


def _compare(a, b, op):
    if a is _MISSING:
        return False
    ka, kb = _cmp_key(a), _cmp_key(b)
    if ka[0] != kb[0]:
        return False
    return {"$gt": ka > kb, "$gte": ka >= kb, "$lt": ka < kb, "$lte": ka <= kb}[op]


def _equals(value, target):
    if value is _MISSING:
        return target is None
    if isinstance(value, list) and not isinstance(target, list):
        return target in value
    return value == target


def _match_operator(value, op, arg):
    if op == "$eq":
        return _equals(value, arg)
    if op == "$ne":
        return not _equals(value, arg)
    if op in ("$gt", "$gte", "$lt", "$lte"):
        return _compare(value, arg, op)
    if op == "$in":
        return any(_equals(value, a) for a in arg)
    if op == "$nin":
        return not any(_equals(value, a) for a in arg)
    if op == "$exists":
        return (value is not _MISSING) == bool(arg)
    if op == "$not":
        return not _match_field(value, arg)
    # Anything else ($regex, $elemMatch, ...) is accepted: the mock only
    # needs plausible answers, not a query engine.
    return True


def _match_field(value, cond):
    if isinstance(cond, dict) and cond and all(k.startswith("$") for k in cond):
        return all(_match_operator(value, op, arg) for op, arg in cond.items())
    return _equals(value, cond)


def matches(doc, flt):
    for key, cond in (flt or {}).items():
        if key == "$and":
            if not all(matches(doc, f) for f in cond):
                return False
        elif key == "$or":
            if not any(matches(doc, f) for f in cond):
                return False
        elif key == "$nor":
            if any(matches(doc, f) for f in cond):
                return False
        elif key.startswith("$"):
            continue  # $comment, $where, ... do not filter here
        elif not _match_field(get_path(doc, key), cond):
            return False
    return True


def _set_path(doc, path, value):
    parts = path.split(".")
    for part in parts[:-1]:
        doc = doc.setdefault(part, SON())
    doc[parts[-1]] = value


def _unset_path(doc, path):
    parts = path.split(".")
    for part in parts[:-1]:
        doc = doc.get(part)
        if not isinstance(doc, dict):
            return
    doc.pop(parts[-1], None)


def apply_update(doc, update):
    """Return the updated copy of doc (update operators or a replacement)."""
    if isinstance(update, list):  # pipeline update: keep the document as is
        return copy.deepcopy(doc)
    if not any(k.startswith("$") for k in update):
        new = SON([("_id", doc.get("_id"))])
        new.update((k, v) for k, v in update.items() if k != "_id")
        return new
    new = copy.deepcopy(doc)
    for op, fields in update.items():
        for path, arg in fields.items():
            if op == "$set":
                _set_path(new, path, arg)
            elif op == "$unset":
                _unset_path(new, path)
            elif op == "$inc":
                cur = get_path(new, path)
                _set_path(new, path, (0 if cur is _MISSING else cur) + arg)
            elif op == "$push":
                cur = get_path(new, path)
                _set_path(new, path, ([] if cur is _MISSING else list(cur)) + [arg])
            elif op == "$setOnInsert":
                pass
    return new


def sort_docs(docs, spec):
    for key, direction in reversed(list((spec or {}).items())):
        docs = sorted(docs, key=lambda d: _cmp_key(get_path(d, key)), reverse=direction == -1)
    return docs


def project(doc, fields):
    if not fields:
        return doc
    include = [k for k, v in fields.items() if v and k != "_id"]
    if include:
        out = SON()
        if fields.get("_id", 1):
            if "_id" in doc:
                out["_id"] = doc["_id"]
        for k in include:
            v = get_path(doc, k)
            if v is not _MISSING:
                _set_path(out, k, v)
        return out
    out = copy.deepcopy(doc)
    for k, v in fields.items():
        if not v:
            _unset_path(out, k)
    return out


class Store:
    def __init__(self):
        self.collections = {}  # "db.coll" -> list of documents
        self.indexes = {}  # "db.coll" -> list of index specs

    def coll(self, ns, create=False):
        if create and ns not in self.collections:
            self.collections[ns] = []
            self.indexes[ns] = [SON([("v", 2), ("key", SON([("_id", 1)])), ("name", "_id_")])]
        return self.collections.get(ns, [])

    def names(self, db):
        prefix = db + "."
        return sorted(ns[len(prefix):] for ns in self.collections if ns.startswith(prefix))

    def insert(self, ns, doc):
        docs = self.coll(ns, create=True)
        if "_id" not in doc:
            doc = SON(itertools.chain([("_id", ObjectId())], doc.items()))
        if any(d.get("_id") == doc["_id"] for d in docs):
            raise DuplicateKey(ns, doc["_id"])
        docs.append(doc)

    def find(self, ns, flt, sort=None, skip=0, limit=0, fields=None):
        docs = [d for d in self.coll(ns) if matches(d, flt)]
        if sort:
            docs = sort_docs(docs, sort)
        docs = docs[skip:]
        if limit:
            docs = docs[:abs(limit)]
        return [project(d, fields) for d in docs]

    def update(self, ns, flt, update, multi=False, upsert=False):
        """Return (matched, modified, upserted id or None)."""
        docs = self.coll(ns)
        matched = modified = 0
        for i, d in enumerate(docs):
            if matches(d, flt):
                matched += 1
                new = apply_update(d, update)
                if new != d:
                    modified += 1
                    docs[i] = new
                if not multi:
                    break
        if matched == 0 and upsert:
            base = SON((k, v) for k, v in (flt or {}).items() if not k.startswith("$") and not isinstance(v, dict))
            new = apply_update(base, update)
            if "_id" not in new or new["_id"] is None:
                new["_id"] = ObjectId()
            self.insert(ns, new)
            return 0, 0, new["_id"]
        return matched, modified, None

    def delete(self, ns, flt, limit=0):
        docs = self.coll(ns)
        kept, removed = [], 0
        for d in docs:
            if matches(d, flt) and (limit == 0 or removed < limit):
                removed += 1
            else:
                kept.append(d)
        if ns in self.collections:
            self.collections[ns] = kept
        return removed

    def drop(self, ns):
        self.indexes.pop(ns, None)
        return self.collections.pop(ns, None) is not None

    def drop_database(self, db):
        for ns in [ns for ns in self.collections if ns.startswith(db + ".")]:
            self.drop(ns)
