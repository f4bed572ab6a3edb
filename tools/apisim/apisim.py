#!/usr/bin/python3
"""apisim: a stand-in for the monitoring service's HTTPS API.

Serves the agent's endpoints under /v2, checks the fixed headers and the bearer token,
accepts gzip request bodies, and records every call as one JSON line (method, path,
query, headers, decoded body, answer). GET .../config answers from a JSON file. Faults
can be injected per path, from the command line or from a rules file that is read again
on every call (so a test can break and mend the service while the agent runs).

Fault rules are JSON objects: {"path": REGEX, "method": "POST" (optional),
"fault": KIND, "arg": VALUE}. KIND is one of
  status    answer with the status code ARG (e.g. 500)
  redirect  answer 302 with a Location header
  slow      wait ARG seconds, then answer normally
  garbage   answer 200 with a body that is not JSON
  close     send the headers and part of the body, then close the connection
On the command line: --fault 'REGEX=KIND[:ARG]' (repeatable).
"""

import argparse
import gzip
import json
import os
import re
import signal
import socket
import ssl
import sys
import threading
import time
import zlib
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

AGENT = r"/v2/hosts/(\d+)/agents/([^/]+)"
ROUTES = [
    ("POST", re.compile(AGENT + r"/checkin$"), "checkin"),
    ("POST", re.compile(AGENT + r"/features$"), "features"),
    ("GET", re.compile(AGENT + r"/config$"), "get_config"),
    ("PUT", re.compile(AGENT + r"/config/current$"), "report_config"),
    ("POST", re.compile(AGENT + r"/profiles/([^/]+)$"), "profile"),
    ("POST", re.compile(r"/v2/events$"), "events"),
    ("PUT", re.compile(r"/v2/queries$"), "queries"),
]

FIXED_HEADERS = {
    "Accept": "application/json",
    "Cache-Control": "no-cache, no-store",
    "Pragma": "no-cache",
}


def parse_fault(text):
    path, _, rest = text.partition("=")
    kind, _, arg = rest.partition(":")
    if kind not in ("status", "redirect", "slow", "garbage", "close"):
        raise argparse.ArgumentTypeError("unknown fault kind %r" % kind)
    rule = {"path": path, "fault": kind}
    if arg:
        rule["arg"] = float(arg) if kind == "slow" else int(arg)
    return rule


class State:
    def __init__(self, args):
        self.args = args
        self.lock = threading.Lock()
        self.out = open(args.out, "a", buffering=1) if args.out else sys.stdout

    def rules(self):
        rules = list(self.args.fault or [])
        if self.args.fault_file and os.path.exists(self.args.fault_file):
            try:
                with open(self.args.fault_file) as f:
                    loaded = json.load(f)
                rules += loaded if isinstance(loaded, list) else loaded.get("rules", [])
            except (OSError, ValueError) as e:
                print("apisim: bad fault file: %s" % e, file=sys.stderr)
        return rules

    def fault_for(self, method, path):
        for r in self.rules():
            if r.get("method") and r["method"] != method:
                continue
            if re.search(r.get("path", ""), path):
                return r
        return None

    def record(self, entry):
        with self.lock:
            self.out.write(json.dumps(entry, sort_keys=True) + "\n")
            self.out.flush()

    def stored_config(self):
        if not self.args.config:
            return {}
        with open(self.args.config) as f:
            return json.load(f)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "apisim/1"

    def log_message(self, fmt, *args):  # quiet: the record is the log
        pass

    def do_GET(self):
        self.handle_call()

    def do_POST(self):
        self.handle_call()

    def do_PUT(self):
        self.handle_call()

    def do_DELETE(self):
        self.handle_call()

    def read_body(self):
        n = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(n) if n > 0 else b""
        problems = []
        enc = self.headers.get("Content-Encoding", "")
        if enc == "gzip":
            try:
                raw = gzip.decompress(raw)
            except (OSError, EOFError, zlib.error) as e:
                problems.append("bad gzip body: %s" % e)
                return None, n, problems
        elif enc:
            problems.append("unknown Content-Encoding %r" % enc)
        if not raw:
            return None, n, problems
        try:
            return json.loads(raw), n, problems
        except ValueError as e:
            problems.append("body is not JSON: %s" % e)
            return raw.decode("utf-8", "replace"), n, problems

    def check_headers(self):
        problems = []
        for k, v in FIXED_HEADERS.items():
            if self.headers.get(k) != v:
                problems.append("header %s is %r, want %r" % (k, self.headers.get(k), v))
        ua = self.headers.get("User-Agent", "")
        if not (ua.startswith("quorvane") and "-api-client/" in ua):
            problems.append("User-Agent %r" % ua)
        if self.headers.get("Content-Type") != "application/json":
            problems.append("Content-Type %r" % self.headers.get("Content-Type"))
        return problems

    def answer(self, status, body=b"", ctype="application/json", extra=None):
        self.send_response(status)
        if body or status not in (204, 304):
            self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        for k, v in (extra or {}).items():
            self.send_header(k, v)
        self.end_headers()
        if body:
            self.wfile.write(body)

    def handle_call(self):
        st = self.server.state
        url = urlsplit(self.path)
        body, length, problems = self.read_body()
        problems += self.check_headers()
        auth = self.headers.get("Authorization", "")
        token_ok = auth == "Bearer " + st.args.token
        headers = {k: v for k, v in self.headers.items() if k.lower() != "authorization"}
        headers["Authorization"] = "Bearer <ok>" if token_ok else "<bad token>"
        route = None
        for method, pattern, name in ROUTES:
            if method == self.command and pattern.match(url.path):
                route = name
                break
        entry = {
            "ts": round(time.time(), 3),
            "method": self.command,
            "path": url.path,
            "query": parse_qs(url.query),
            "headers": headers,
            "length": length,
            "body": body,
            "route": route,
            "problems": problems,
        }
        fault = st.fault_for(self.command, url.path)
        if fault:
            entry["fault"] = fault["fault"]
        if fault and fault["fault"] == "slow":
            time.sleep(float(fault.get("arg", 5)))
            fault = None
        if fault and fault["fault"] == "close":
            entry["status"] = 200
            st.record(entry)
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", "100")
            self.end_headers()
            self.wfile.write(b'{"partial":')
            self.wfile.flush()
            self.close_connection = True
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            return
        if fault and fault["fault"] == "status":
            status, payload = int(fault.get("arg", 500)), b'{"error":"injected"}'
        elif fault and fault["fault"] == "redirect":
            entry["status"] = 302
            st.record(entry)
            self.answer(302, b"", extra={"Location": "/v2/moved" + url.path})
            return
        elif fault and fault["fault"] == "garbage":
            entry["status"] = 200
            st.record(entry)
            self.answer(200, b"<html>this is not json</html>", ctype="text/html")
            return
        elif not token_ok:
            status, payload = 401, b'{"error":"bad token"}'
        elif route is None:
            status, payload = 404, b'{"error":"no such endpoint"}'
        elif problems:
            status, payload = 400, json.dumps({"error": problems}).encode()
        elif route == "get_config":
            status, payload = 200, json.dumps(st.stored_config()).encode()
        elif route == "report_config":
            status, payload = 200, b"{}"
        else:
            status, payload = 200, b""
        entry["status"] = status
        st.record(entry)
        self.answer(status, payload)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--listen", default="127.0.0.1:0", help="address:port (port 0: any free port)")
    p.add_argument("--cert", help="server certificate (PEM); without it plain HTTP is served")
    p.add_argument("--key", help="server key (PEM)")
    p.add_argument("--token", required=True, help="the bearer token calls must carry")
    p.add_argument("--config", help="JSON file answered to GET .../config")
    p.add_argument("--out", help="record file (JSON lines); default standard output")
    p.add_argument("--ready-file", help="written with the base URI once listening")
    p.add_argument("--fault", action="append", type=parse_fault, help="REGEX=KIND[:ARG]")
    p.add_argument("--fault-file", help="JSON list of fault rules, read on every call")
    p.add_argument("--timeout", type=float, default=0, help="stop after this many seconds")
    args = p.parse_args()

    host, _, port = args.listen.rpartition(":")
    server = ThreadingHTTPServer((host, int(port)), Handler)
    server.daemon_threads = True
    server.state = State(args)
    scheme = "http"
    if args.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.cert, args.key)
        ctx.set_alpn_protocols(["http/1.1"])
        # The handshake runs on the connection's own thread, not in the accept loop.
        server.socket = ctx.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
        scheme = "https"
    base = "%s://%s:%d" % (scheme, host, server.server_address[1])
    if args.ready_file:
        tmp = args.ready_file + ".tmp"
        with open(tmp, "w") as f:
            f.write(base + "\n")
        os.replace(tmp, args.ready_file)
    print("apisim listening on " + base, file=sys.stderr, flush=True)

    def stop(*_):
        threading.Thread(target=server.shutdown, daemon=True).start()

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    if args.timeout > 0:
        t = threading.Timer(args.timeout, stop)
        t.daemon = True
        t.start()
    server.serve_forever(poll_interval=0.2)


if __name__ == "__main__":
    main()
