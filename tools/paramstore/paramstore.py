#!/usr/bin/python3
"""A stand-in for the AWS Systems Manager parameter store (GetParametersByPath, JSON 1.1
protocol) and, optionally, the instance metadata service (IMDSv2) of an EC2 host.

Every request's Signature Version 4 is recomputed with botocore's own signer over the
request as received and compared with the one sent; a mismatch is answered with
InvalidSignatureException, as the service does. Pages hold --page-size parameters and
carry a NextToken while more remain; --endless answers every page with a new token;
--throttle N answers the first N requests with ThrottlingException, as a busy service
does; --delay S waits S seconds before every answer (a slow service).

Each request is logged as one JSON line in --log (never a parameter value)."""

import argparse
import datetime
import http.server
import json
import os
import re
import ssl
import sys
import threading
import time

from botocore.auth import SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials

AUTH_RE = re.compile(r"AWS4-HMAC-SHA256 Credential=([^/]+)/(\d{8})/([^/]+)/([^/]+)/aws4_request,"
                     r"\s*SignedHeaders=([^,]+),\s*Signature=([0-9a-f]{64})$")


def parse_args():
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("--listen", default="127.0.0.1:0")
    p.add_argument("--ready-file", required=True, help="receives host:port once listening")
    p.add_argument("--log", required=True)
    p.add_argument("--params", help="JSON object of parameter name -> value")
    p.add_argument("--page-size", type=int, default=10)
    p.add_argument("--endless", action="store_true", help="always answer with a new NextToken")
    p.add_argument("--access-key", default="AKIDQVTEST")
    p.add_argument("--secret-key", default="qv-test-secret")
    p.add_argument("--session-token", default="")
    p.add_argument("--region", default="us-east-1")
    p.add_argument("--fail", help="TYPE:STATUS, answer every GetParametersByPath with it")
    p.add_argument("--throttle", type=int, default=0,
                   help="answer the first N GetParametersByPath with ThrottlingException")
    p.add_argument("--delay", type=float, default=0, help="wait this long before each answer")
    p.add_argument("--imds-role", help="also serve IMDSv2 with this role's credentials")
    p.add_argument("--tls-cert")
    p.add_argument("--tls-key")
    p.add_argument("--timeout", type=float, default=300, help="exit after this many seconds")
    return p.parse_args()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def record(self, entry):
        with self.server.log_lock, open(self.server.args.log, "a") as f:
            f.write(json.dumps(entry) + "\n")

    def reply(self, status, body, content_type="application/x-amz-json-1.1"):
        data = body if isinstance(body, bytes) else json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.send_header("x-amzn-RequestId", "qv-test-request")
        self.end_headers()
        self.wfile.write(data)

    def error(self, status, kind, message):
        self.reply(status, {"__type": "com.amazonaws.ssm#" + kind, "message": message})

    # --- instance metadata service -------------------------------------------------
    def do_PUT(self):
        args = self.server.args
        length = int(self.headers.get("Content-Length") or 0)
        self.rfile.read(length)
        if not args.imds_role or self.path != "/latest/api/token" or \
                not self.headers.get("X-aws-ec2-metadata-token-ttl-seconds"):
            self.record({"op": "imds-token", "ok": False})
            return self.reply(400, b"", "text/plain")
        self.record({"op": "imds-token", "ok": True})
        self.reply(200, self.server.imds_token.encode(), "text/plain")

    def do_GET(self):
        args = self.server.args
        base = "/latest/meta-data/iam/security-credentials/"
        if not args.imds_role or self.headers.get("X-aws-ec2-metadata-token") != \
                self.server.imds_token:
            self.record({"op": "imds-get", "path": self.path, "ok": False})
            return self.reply(401, b"", "text/plain")
        self.record({"op": "imds-get", "path": self.path, "ok": True})
        if self.path == base:
            return self.reply(200, args.imds_role.encode(), "text/plain")
        if self.path == base + args.imds_role:
            return self.reply(200, {"Code": "Success", "Type": "AWS-HMAC",
                                    "AccessKeyId": args.access_key,
                                    "SecretAccessKey": args.secret_key,
                                    "Token": args.session_token,
                                    "Expiration": "2099-01-01T00:00:00Z"}, "text/plain")
        if self.path == "/latest/meta-data/placement/region":
            return self.reply(200, args.region.encode(), "text/plain")
        self.reply(404, b"", "text/plain")

    # --- the parameter store -----------------------------------------------------
    def check_signature(self, body):
        """Recomputes the signature with botocore over the request as received."""
        args = self.server.args
        m = AUTH_RE.match(self.headers.get("Authorization", ""))
        if not m:
            return "missing or malformed Authorization header"
        key, date, region, service, signed, signature = m.groups()
        if key != args.access_key:
            return "unknown access key"
        if (region, service) != (args.region, "ssm"):
            return f"wrong credential scope {region}/{service}"
        stamp = self.headers.get("X-Amz-Date", "")
        if not stamp.startswith(date):
            return "X-Amz-Date does not match the credential scope"
        sent = datetime.datetime.strptime(stamp, "%Y%m%dT%H%M%SZ")
        if abs((datetime.datetime.utcnow() - sent).total_seconds()) > 900:
            return "request time too skewed"
        names = signed.split(";")
        if "host" not in names:
            return "host is not signed"
        headers = {n: self.headers.get(n, "") for n in names}
        scheme = "https" if args.tls_cert else "http"
        request = AWSRequest(method=self.command, url=f"{scheme}://{self.headers['Host']}{self.path}",
                             data=body, headers=headers)
        request.context["timestamp"] = stamp
        creds = Credentials(args.access_key, args.secret_key, args.session_token or None)
        auth = SigV4Auth(creds, "ssm", args.region)
        canonical = auth.canonical_request(request)
        expected = auth.signature(auth.string_to_sign(request, canonical), request)
        if expected != signature:
            return "signature mismatch"
        if args.session_token and self.headers.get("X-Amz-Security-Token") != args.session_token:
            return "missing or wrong security token"
        return None

    def do_POST(self):
        args = self.server.args
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length)
        m = AUTH_RE.match(self.headers.get("Authorization", ""))
        entry = {"op": self.headers.get("X-Amz-Target", ""),
                 "content_type": self.headers.get("Content-Type", ""),
                 "signed_headers": m.group(5).split(";") if m else []}
        problem = self.check_signature(body)
        entry["sig_ok"] = problem is None
        if problem:
            entry["problem"] = problem
            self.record(entry)
            return self.error(403, "InvalidSignatureException", problem)
        if entry["op"] != "AmazonSSM.GetParametersByPath" or \
                entry["content_type"] != "application/x-amz-json-1.1":
            self.record(entry)
            return self.error(400, "UnknownOperationException", "unknown operation")
        try:
            req = json.loads(body)
        except ValueError:
            self.record(entry)
            return self.error(400, "SerializationException", "body is not JSON")
        entry.update(path=req.get("Path"), decrypt=req.get("WithDecryption"),
                     recursive=req.get("Recursive"), next_token=req.get("NextToken"),
                     keys=sorted(req))
        with self.server.log_lock:
            self.server.calls += 1
            throttled = self.server.calls <= args.throttle
        entry["throttled"] = throttled
        self.record(entry)
        if args.delay:
            time.sleep(args.delay)
        if throttled:
            return self.error(400, "ThrottlingException", "Rate exceeded")
        if args.fail:
            kind, status = args.fail.split(":")
            return self.error(int(status), kind, "failing on purpose")
        token = req.get("NextToken") or ""
        start = int(token[4:]) if token.startswith("tok-") else 0
        if args.endless:
            return self.reply(200, {"Parameters": [], "NextToken": f"tok-{start + 1}"})
        path = req.get("Path", "")
        names = sorted(n for n in self.server.params
                       if n.startswith(path) and "/" not in n[len(path):])
        page = names[start:start + args.page_size]
        out = {"Parameters": [{"Name": n, "Type": "SecureString", "Value": self.server.params[n],
                               "Version": 1} for n in page]}
        if start + args.page_size < len(names):
            out["NextToken"] = f"tok-{start + args.page_size}"
        self.reply(200, out)


def main():
    args = parse_args()
    host, port = args.listen.rsplit(":", 1)
    server = http.server.ThreadingHTTPServer((host, int(port)), Handler)
    server.args = args
    server.log_lock = threading.Lock()
    server.imds_token = "qv-imds-token-1"
    server.params = {}
    server.calls = 0
    if args.params:
        with open(args.params) as f:
            server.params = json.load(f)
    if args.tls_cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.tls_cert, args.tls_key)
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    threading.Timer(args.timeout, server.shutdown).start()
    with open(args.ready_file + ".tmp", "w") as f:
        f.write(f"{server.server_address[0]}:{server.server_address[1]}\n")
    os.replace(args.ready_file + ".tmp", args.ready_file)
    server.serve_forever()
    sys.exit(0)


if __name__ == "__main__":
    main()
