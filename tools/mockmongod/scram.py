"""Server side of SCRAM-SHA-256 (RFC 5802 with the RFC 7677 hash), as a
MongoDB server runs it through saslStart / saslContinue.
"""

import base64
import hashlib
import hmac
import os

ITERATIONS = 4096  # drivers refuse fewer


def _hmac(key, msg):
    return hmac.new(key, msg, hashlib.sha256).digest()


class ScramError(Exception):
    pass


def _parse(payload):
    try:
        return dict(item.split(b"=", 1) for item in payload.split(b","))
    except ValueError as exc:
        raise ScramError("malformed SCRAM message") from exc


def _decode_name(raw):
    # RFC 5802: ',' and '=' in the user name arrive as =2C and =3D.
    return raw.replace(b"=2C", b",").replace(b"=3D", b"=").decode("utf-8", "replace")


class Credentials:
    """Keys derived once from the configured password; the password itself
    is not kept."""

    def __init__(self, user, password, salt=None, iterations=ITERATIONS):
        self.user = user
        self.salt = salt or os.urandom(16)
        self.iterations = iterations
        salted = hashlib.pbkdf2_hmac("sha256", password.encode("utf-8"), self.salt, iterations)
        self.stored_key = hashlib.sha256(_hmac(salted, b"Client Key")).digest()
        self.server_key = _hmac(salted, b"Server Key")


class Conversation:
    """One client's exchange; step() takes each client payload and returns
    the server payload and whether the conversation is done."""

    def __init__(self, credentials):
        self.creds = credentials
        self.state = "start"
        self.first_bare = b""
        self.server_first = b""
        self.nonce = b""

    def step(self, payload):
        if self.state == "start":
            return self._first(payload)
        if self.state == "proof":
            return self._final(payload)
        if self.state == "verified":  # the optional empty third round
            self.state = "done"
            return b"", True
        raise ScramError("conversation already finished")

    def _first(self, payload):
        if not payload.startswith(b"n,"):
            raise ScramError("channel binding is not supported")
        parts = payload.split(b",", 2)
        if len(parts) != 3:
            raise ScramError("malformed client-first message")
        self.first_bare = parts[2]
        fields = _parse(self.first_bare)
        if b"n" not in fields or b"r" not in fields:
            raise ScramError("client-first message lacks user or nonce")
        if _decode_name(fields[b"n"]) != self.creds.user:
            # Same error as a wrong password, so user names cannot be probed.
            raise ScramError("unknown user")
        self.nonce = fields[b"r"] + base64.b64encode(os.urandom(24))
        self.server_first = b"r=%s,s=%s,i=%d" % (
            self.nonce, base64.b64encode(self.creds.salt), self.creds.iterations)
        self.state = "proof"
        return self.server_first, False

    def _final(self, payload):
        fields = _parse(payload)
        if fields.get(b"r") != self.nonce or b"p" not in fields:
            raise ScramError("nonce mismatch")
        without_proof = payload[:payload.rindex(b",p=")]
        auth_message = b",".join((self.first_bare, self.server_first, without_proof))
        try:
            proof = base64.b64decode(fields[b"p"], validate=True)
        except ValueError as exc:
            raise ScramError("bad proof encoding") from exc
        signature = _hmac(self.creds.stored_key, auth_message)
        if len(proof) != len(signature):
            raise ScramError("bad proof length")
        client_key = bytes(a ^ b for a, b in zip(proof, signature))
        if not hmac.compare_digest(hashlib.sha256(client_key).digest(), self.creds.stored_key):
            raise ScramError("wrong proof")
        self.state = "verified"
        return b"v=" + base64.b64encode(_hmac(self.creds.server_key, auth_message)), False
