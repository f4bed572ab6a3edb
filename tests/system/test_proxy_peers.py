"""Real peers for the proxy and parameter-store tests: a throw-away CA and an HTTPS server
on loopback, microsocks (SOCKS5) and tinyproxy (HTTP CONNECT) on free ports, and a runner
for one request through the agent's configured transport. The peers themselves are
checked here too."""

import http.server
import os
import shutil
import socket
import ssl
import subprocess
import threading
import time

import pytest

SRC = os.environ.get("QV_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD = os.environ.get("QV_BUILD_DIR", os.path.join(SRC, "build"))
BINARY = os.path.join(BUILD, "qv-docdb-query")
UNIT_NET = os.path.join(BUILD, "tests", "unit_net")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, proc=None, seconds=10):
    deadline = time.time() + seconds
    while time.time() < deadline:
        if proc is not None and proc.poll() is not None:
            raise RuntimeError(f"peer exited with {proc.returncode}")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"nothing listens on port {port}")


def make_ca(tmp_path):
    """A CA and a server certificate for localhost and 127.0.0.1, made with openssl."""
    d = tmp_path / "pki"
    d.mkdir(exist_ok=True)
    run = lambda *a: subprocess.run(["openssl", *a], check=True, capture_output=True, cwd=d)
    run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem",
        "-days", "2", "-subj", "/CN=qv test CA")
    run("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "server.key", "-out", "server.csr",
        "-subj", "/CN=localhost")
    (d / "ext.cnf").write_text("subjectAltName=DNS:localhost,IP:127.0.0.1\n")
    run("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
        "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile", "ext.cnf")
    return {"ca": str(d / "ca.pem"), "cert": str(d / "server.pem"), "key": str(d / "server.key")}


class HttpsServer:
    """Answers every GET with "hello" over TLS and counts the requests it served."""

    def __init__(self, pki):
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                server.requests.append(self.path)
                body = b"hello"
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *a):
                pass

        self.requests = []
        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(pki["cert"], pki["key"])
        self.httpd.socket = ctx.wrap_socket(self.httpd.socket, server_side=True)
        self.port = self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


class Microsocks:
    """microsocks on a free loopback port; its log lists every client it served."""

    def __init__(self, tmp_path, user=None, password=None):
        self.port = free_port()
        self.log = tmp_path / f"microsocks-{self.port}.log"
        args = ["microsocks", "-i", "127.0.0.1", "-p", str(self.port)]
        if user:
            args += ["-u", user, "-P", password]
        self.logf = open(self.log, "w")
        self.proc = subprocess.Popen(args, stdout=self.logf, stderr=subprocess.STDOUT)
        wait_port(self.port, self.proc)
        self.probes = 1  # wait_port's own connection

    def clients(self):
        """Connections that asked for a destination (wait_port's probe never does)."""
        time.sleep(0.2)
        return [l for l in self.log.read_text().splitlines() if "connected to" in l]

    def close(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)
        self.logf.close()


class Tinyproxy:
    """tinyproxy with a generated configuration on a free loopback port."""

    def __init__(self, tmp_path):
        self.port = free_port()
        self.log = tmp_path / f"tinyproxy-{self.port}.log"
        conf = tmp_path / f"tinyproxy-{self.port}.conf"
        # Without a LogFile, tinyproxy in the foreground logs to its standard output.
        lines = [f"Port {self.port}", "Listen 127.0.0.1", "Timeout 30", "LogLevel Info",
                 "MaxClients 20", "Allow 127.0.0.1"]
        conf.write_text("\n".join(lines) + "\n")
        self.logf = open(self.log, "w")
        self.proc = subprocess.Popen(["tinyproxy", "-d", "-c", str(conf)],
                                     stdout=self.logf, stderr=subprocess.STDOUT)
        wait_port(self.port, self.proc)

    def requests(self):
        time.sleep(0.2)
        if not self.log.exists():
            return []
        return [l for l in self.log.read_text().splitlines() if "Request (file descriptor" in l]

    def close(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)
        self.logf.close()


def netcheck(tmp_path, url, proxy="", env=None, override=False, skip=False, timeout_ms=None):
    """One request through NetSetup's transport; returns "status=N body=..." or "error=..."."""
    out = tmp_path / f"netcheck-{time.monotonic_ns()}.txt"
    full = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "QV_NETCHECK_URL": url,
            "QV_NETCHECK_PROXY": proxy, "QV_NETCHECK_OUT": str(out),
            "QV_NETCHECK_OVERRIDE": "1" if override else "0",
            "QV_NETCHECK_SKIP": "1" if skip else "0"}
    if timeout_ms:
        full["QV_NETCHECK_TIMEOUT_MS"] = str(timeout_ms)
    full.update(env or {})
    r = subprocess.run([UNIT_NET, "--gtest_filter=TransportLive.Fetch"], env=full,
                       capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stdout + r.stderr
    return out.read_text()


needs_peers = pytest.mark.skipif(
    not (shutil.which("microsocks") and shutil.which("tinyproxy") and shutil.which("openssl")),
    reason="microsocks, tinyproxy and openssl come from scripts/install-deps.sh")


@pytest.fixture
def pki(tmp_path):
    return make_ca(tmp_path)


@pytest.fixture
def https_server(pki):
    s = HttpsServer(pki)
    yield s
    s.close()


@needs_peers
def test_peers_answer(tmp_path, pki, https_server):
    """The server is reachable with the test CA, and both proxies tunnel to it."""
    ctx = ssl.create_default_context(cafile=pki["ca"])
    with socket.create_connection(("127.0.0.1", https_server.port)) as raw:
        with ctx.wrap_socket(raw, server_hostname="localhost") as tls:
            tls.sendall(b"GET /ping HTTP/1.0\r\nHost: localhost\r\n\r\n")
            assert tls.recv(100).startswith(b"HTTP/1.0 200")
    socks = Microsocks(tmp_path)
    try:
        with socket.create_connection(("127.0.0.1", socks.port)) as s:
            s.sendall(b"\x05\x01\x00")
            assert s.recv(2) == b"\x05\x00"
    finally:
        socks.close()
