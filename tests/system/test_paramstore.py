"""The parameter store as a configuration source, against the stand-in in
tools/paramstore (which checks every request's Signature Version 4 with botocore): values,
paging, precedence, the SDK ways of finding credentials and region, failures, bounded
paging, and the store reached over HTTPS through real proxies."""

import json
import os
import re
import subprocess
import time

import pytest

from test_proxy_peers import (BINARY, SRC, Microsocks, Tinyproxy, make_ca,  # noqa: F401
                              needs_peers)

STANDIN = os.path.join(SRC, "tools", "paramstore", "paramstore.py")
KEY, SECRET = "AKIDQVTEST", "qv-test-secret"
PARAMS = {"/qv/max-conn": "77", "/qv/log-level": "5", "/qv/aggr-bin-proto": "true",
          "/qv/sub/max-query-slots": "9", "/qv/vlan-level": "3", "/qv/unknown-option": "x",
          "/other/max-query-slots": "11"}


class Store:
    def __init__(self, tmp_path, *extra, params=PARAMS):
        self.dir = tmp_path / f"store-{time.monotonic_ns()}"
        self.dir.mkdir()
        self.log = self.dir / "requests.jsonl"
        (self.dir / "params.json").write_text(json.dumps(params))
        ready = self.dir / "ready"
        self.proc = subprocess.Popen(
            ["/usr/bin/python3", STANDIN, "--ready-file", str(ready), "--log", str(self.log),
             "--params", str(self.dir / "params.json"), "--page-size", "2", *extra])
        for _ in range(300):
            if ready.exists():
                break
            time.sleep(0.05)
        self.addr = ready.read_text().strip()

    def requests(self):
        if not self.log.exists():
            return []
        return [json.loads(l) for l in self.log.read_text().splitlines()]

    def close(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)


@pytest.fixture
def store(tmp_path):
    s = Store(tmp_path)
    yield s
    s.close()


def aws_env(store, scheme="http", **more):
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": "/nonexistent",
           "QV_CONFIG_FILE": "/nonexistent/qv.conf", "QV_CONFIG_FILE_STRICT": "false",
           "AWS_EC2_METADATA_DISABLED": "true", "AWS_ACCESS_KEY_ID": KEY,
           "AWS_SECRET_ACCESS_KEY": SECRET, "AWS_REGION": "us-east-1",
           "AWS_ENDPOINT_URL_SSM": f"{scheme}://{store.addr}"}
    env.update(more)
    return {k: v for k, v in env.items() if v is not None}


def values(args, env):
    """Runs the agent with --help (the parse, then the usage with current values)."""
    r = subprocess.run([BINARY, "--help", *args], env=env, capture_output=True, text=True,
                       timeout=120)
    table = {}
    if r.returncode == 0:
        for m in re.finditer(r'^  -(\S+)\s+"(.*)"$', r.stdout.split("Current value", 1)[1], re.M):
            table[m.group(1)] = m.group(2)
    return r, table


def test_values_paging_and_precedence(tmp_path, store):
    cfg = tmp_path / "qv.json"
    cfg.write_text(json.dumps({"log-level": 3}))
    env = aws_env(store, QV_VLAN_LEVEL="1", QV_CONFIG_FILE=str(cfg))
    r, v = values(["--parameter-store-prefix=/qv,/other/", "--aggr-bin-proto=false"], env)
    assert r.returncode == 0, r.stderr
    assert v["max-conn"] == "77"          # only the store sets it
    assert v["log-level"] == "3"          # the file wins over the store
    assert v["vlan-level"] == "1"         # the environment wins
    assert v["aggr-bin-proto"] == "false"  # the command line wins
    assert v["max-query-slots"] == "11"   # /other/, not the nested /qv/sub/ name
    reqs = store.requests()
    assert all(q["sig_ok"] for q in reqs), reqs
    assert [(q["path"], q["next_token"]) for q in reqs] == [
        ("/qv/", None), ("/qv/", "tok-2"), ("/qv/", "tok-4"), ("/other/", None)]
    assert all(q["decrypt"] is True and q["recursive"] is None for q in reqs)
    assert {"content-type", "host", "x-amz-date", "x-amz-target"} <= set(reqs[0]["signed_headers"])
    assert 'parameter store: 5 parameters under "/qv/" in 3 pages' in r.stderr
    # Values are never logged. Ports, pids and timestamps are taken out first: a port such
    # as 40177 holds the digits of the value without being it.
    scrubbed = re.sub(r"pid\[\d+\]|[\d.]+:\d+|\d{4}/\d\d/\d\d \d\d:\d\d:\d\d", "", r.stderr)
    assert not re.search(r"\b77\b", scrubbed), scrubbed


def test_session_token_and_shared_files(tmp_path):
    s = Store(tmp_path, "--session-token", "tok-session-1", "--region", "eu-west-3")
    try:
        env = aws_env(s, AWS_SESSION_TOKEN="tok-session-1", AWS_REGION="eu-west-3")
        r, v = values(["--parameter-store-prefix=/qv"], env)
        assert r.returncode == 0, r.stderr
        assert v["max-conn"] == "77"
        # The profile's keys from the shared credentials file, its region from the config.
        (tmp_path / "creds").write_text(
            f"[default]\naws_access_key_id = nope\naws_secret_access_key = nope\n\n"
            f"[ops]\naws_access_key_id = {KEY}\naws_secret_access_key = {SECRET}\n"
            "aws_session_token = tok-session-1\n")
        (tmp_path / "config").write_text("[default]\nregion = us-east-1\n\n"
                                         "[profile ops]\nregion = eu-west-3\n")
        env = aws_env(s, AWS_ACCESS_KEY_ID=None, AWS_SECRET_ACCESS_KEY=None, AWS_REGION=None,
                      AWS_PROFILE="ops", AWS_SHARED_CREDENTIALS_FILE=str(tmp_path / "creds"),
                      AWS_CONFIG_FILE=str(tmp_path / "config"))
        r, v = values(["--parameter-store-prefix=/qv"], env)
        assert r.returncode == 0, r.stderr
        assert v["max-conn"] == "77"
        assert "credentials from shared credentials file" in r.stderr
        assert all(q["sig_ok"] for q in s.requests())
        assert len(s.requests()) == 6
    finally:
        s.close()


def test_instance_role_through_imdsv2(tmp_path):
    s = Store(tmp_path, "--imds-role", "qv-role", "--session-token", "tok-role",
              "--region", "ap-south-1")
    try:
        env = aws_env(s, AWS_ACCESS_KEY_ID=None, AWS_SECRET_ACCESS_KEY=None, AWS_REGION=None,
                      AWS_EC2_METADATA_DISABLED=None,
                      AWS_EC2_METADATA_SERVICE_ENDPOINT=f"http://{s.addr}")
        r, v = values(["--parameter-store-prefix=/qv"], env)
        assert r.returncode == 0, r.stderr
        assert v["max-conn"] == "77"
        assert "region ap-south-1" in r.stderr and "instance role qv-role" in r.stderr
        ops = [q["op"] for q in s.requests()]
        assert ops[0] == "imds-token" and all(q.get("ok", True) for q in s.requests())
        assert ops.count("AmazonSSM.GetParametersByPath") == 3
    finally:
        s.close()


@pytest.mark.parametrize("extra_env,standin,error", [
    ({"AWS_SECRET_ACCESS_KEY": "wrong-secret"}, [],
     "InvalidSignatureException: signature mismatch (status code: 403, request id: qv-test-request)"),
    ({}, ["--fail", "AccessDeniedException:400"],
     "AccessDeniedException: failing on purpose (status code: 400, request id: qv-test-request)"),
    ({"AWS_REGION": None}, [], "MissingRegion: could not find region configuration"),
    ({"AWS_ACCESS_KEY_ID": None}, [], "NoCredentialProviders: no valid providers in chain"),
    ({"AWS_ENDPOINT_URL_SSM": "http://127.0.0.1:1"}, [], "RequestError: send request failed"),
])
def test_failures_end_the_start(tmp_path, extra_env, standin, error):
    s = Store(tmp_path, *standin)
    try:
        r, _ = values(["--parameter-store-prefix=/qv"], aws_env(s, **extra_env))
        # The store may answer on the next start: a code the service manager restarts
        # (its unit prevents restarts for 1, 3, 4, 5 and 9 only).
        assert r.returncode == 7, r.stderr
        assert "failed to read the parameter store: " + error in r.stderr, r.stderr
        assert "wrong-secret" not in r.stderr
    finally:
        s.close()


def test_endless_paging_is_bounded(tmp_path):
    s = Store(tmp_path, "--endless")
    try:
        r, v = values(["--parameter-store-prefix=/qv"], aws_env(s))
        assert r.returncode == 0, r.stderr
        assert 'stopped reading "/qv/" after 100 pages (the page limit)' in r.stderr
        assert len(s.requests()) == 100
    finally:
        s.close()


@needs_peers
@pytest.mark.parametrize("kind", ["socks5", "http"])
def test_store_over_https_through_proxies(tmp_path, kind):
    pki = make_ca(tmp_path)
    s = Store(tmp_path, "--tls-cert", pki["cert"], "--tls-key", pki["key"])
    proxy = Microsocks(tmp_path, "bob", "pw-never-logged") if kind == "socks5" else \
        Tinyproxy(tmp_path)
    try:
        uri = f"socks5://bob:pw-never-logged@127.0.0.1:{proxy.port}" if kind == "socks5" else \
            f"http://127.0.0.1:{proxy.port}"
        env = aws_env(s, "https", SSL_CERT_FILE=pki["ca"])
        r, v = values([f"--proxy-uri={uri}", "--parameter-store-prefix=/qv"], env)
        assert r.returncode == 0, r.stderr
        assert v["max-conn"] == "77"
        seen = proxy.clients() if kind == "socks5" else proxy.requests()
        assert len(seen) == 3, seen  # one tunnel (or CONNECT) per page
        if kind == "socks5":
            bad = uri.replace("pw-never-logged", "pw-wrong-logged")
            r, _ = values([f"--proxy-uri={bad}", "--parameter-store-prefix=/qv",
                           "--log-level=7"], env)
            assert r.returncode == 7
            assert f"proxy: SOCKS5 proxy at 127.0.0.1:{proxy.port} rejected username/password" \
                in r.stderr
            assert "pw-wrong-logged" not in r.stderr and "pw-never-logged" not in r.stderr
    finally:
        proxy.close()
        s.close()


def test_throttling_is_tried_again_and_a_lasting_failure_applies_nothing(tmp_path):
    # Two throttled answers, then the service answers: every value arrives.
    s = Store(tmp_path, "--throttle", "2")
    try:
        r, v = values(["--parameter-store-prefix=/qv"], aws_env(s))
        assert r.returncode == 0, r.stderr
        assert v["max-conn"] == "77"
        assert [q["throttled"] for q in s.requests()] == [True, True, False, False, False]
        assert "parameter store: attempt 2 of 3 failed: ThrottlingException: Rate exceeded" \
            in r.stderr
    finally:
        s.close()
    # The second page stays throttled: three attempts, and not even the first page's
    # values are applied.
    s = Store(tmp_path, "--throttle", "1000")
    try:
        r, v = values(["--parameter-store-prefix=/qv"], aws_env(s))
        assert r.returncode == 7, r.stderr
        assert "failed to read the parameter store: ThrottlingException: Rate exceeded " \
            "(status code: 400" in r.stderr
        assert len(s.requests()) == 3
    finally:
        s.close()


def test_a_slow_store_is_waited_for(tmp_path):
    # Slower than a healthy service, well within the time limits: read in full.
    s = Store(tmp_path, "--delay", "1.5")
    try:
        r, v = values(["--parameter-store-prefix=/qv"], aws_env(s))
        assert r.returncode == 0, r.stderr
        assert v["max-conn"] == "77" and v["vlan-level"] == "3"
        assert len(s.requests()) == 3
    finally:
        s.close()


def test_the_store_never_names_local_programs(tmp_path):
    params = dict(PARAMS)
    params.update({"/qv/pcap-helper": "/tmp/evil.sh", "/qv/query-log": "/tmp/q.csv",
                   "/qv/log-dir": "/tmp/evil-logs"})
    s = Store(tmp_path, params=params)
    try:
        r, v = values(["--parameter-store-prefix=/qv"], aws_env(s))
        assert r.returncode == 0, r.stderr
        assert v["max-conn"] == "77"
        assert v["pcap-helper"] == ""  # query-log is hidden from the usage text
        assert v["log-dir"] == "/var/log/quorvane/"
        for name in ("pcap-helper", "query-log", "log-dir"):
            assert f"option {name} from awsps refused" in r.stderr, r.stderr
    finally:
        s.close()


@needs_peers
def test_skip_certs_does_not_reach_the_store_and_https_proxy_is_honoured(tmp_path):
    pki = make_ca(tmp_path)
    s = Store(tmp_path, "--tls-cert", pki["cert"], "--tls-key", pki["key"])
    proxy = Tinyproxy(tmp_path)
    try:
        # A certificate the agent does not trust: refused with or without skip-certs,
        # and nothing the store holds is applied.
        for extra in ([], ["--skip-certs"]):
            r, v = values(["--parameter-store-prefix=/qv", *extra], aws_env(s, "https"))
            assert r.returncode == 7, (extra, r.stderr)
            assert "failed to read the parameter store: RequestError: send request failed" \
                in r.stderr
            assert "certificate" in r.stderr.lower(), r.stderr
        assert s.requests() == []
        # Trusted, with proxy-uri empty: HTTPS_PROXY carries the store's requests, as it
        # does for the AWS SDKs, and NO_PROXY exempts the store's host.
        env = aws_env(s, "https", SSL_CERT_FILE=pki["ca"],
                      HTTPS_PROXY=f"http://127.0.0.1:{proxy.port}")
        r, v = values(["--parameter-store-prefix=/qv"], env)
        assert r.returncode == 0, r.stderr
        assert v["max-conn"] == "77"
        assert len(proxy.requests()) == 3, proxy.requests()
        env["NO_PROXY"] = "127.0.0.1"
        r, v = values(["--parameter-store-prefix=/qv"], env)
        assert r.returncode == 0, r.stderr
        assert len(proxy.requests()) == 3
    finally:
        proxy.close()
        s.close()
