"""HTTPS through the configured transport against real proxies: microsocks (SOCKS5 with
username and password) and tinyproxy (HTTP CONNECT), the environment's proxy variables
with their bypass rules, the trust-store switches, and a bad proxy-uri at start-up."""

import os
import subprocess

import pytest

from test_proxy_peers import (BINARY, Microsocks, Tinyproxy, free_port, https_server,  # noqa: F401
                              needs_peers, netcheck, pki)

pytestmark = needs_peers


@pytest.fixture
def socks(tmp_path):
    p = Microsocks(tmp_path, user="alice", password="s3cr3t-pw")
    yield p
    p.close()


@pytest.fixture
def open_socks(tmp_path):
    p = Microsocks(tmp_path)
    yield p
    p.close()


@pytest.fixture
def tinyproxy(tmp_path):
    p = Tinyproxy(tmp_path)
    yield p
    p.close()


def url(server, host="127.0.0.1"):
    return f"https://{host}:{server.port}/check"


def trust(pki):
    return {"SSL_CERT_FILE": pki["ca"]}


def test_direct_and_trust_switches(tmp_path, pki, https_server):
    # The system store (SSL_CERT_FILE names it, as for other TLS clients) with checks on.
    assert netcheck(tmp_path, url(https_server), env=trust(pki)) == "status=200 body=hello"
    r = netcheck(tmp_path, url(https_server))
    assert r.startswith("error=SSL peer certificate or SSH remote key was not OK"), r
    # skip-certs accepts any certificate; override-os-certs trusts only the embedded roots.
    assert netcheck(tmp_path, url(https_server), skip=True) == "status=200 body=hello"
    r = netcheck(tmp_path, url(https_server), env=trust(pki), override=True)
    assert r.startswith("error=SSL peer certificate"), r
    assert len(https_server.requests) == 2


def test_socks5_with_credentials(tmp_path, pki, https_server, socks):
    proxy = f"socks5://alice:s3cr3t-pw@127.0.0.1:{socks.port}"
    for host in ("127.0.0.1", "localhost"):  # an address, and a name the proxy resolves
        assert netcheck(tmp_path, url(https_server, host), proxy, env=trust(pki)) == \
            "status=200 body=hello"
    assert len(socks.clients()) == 2
    assert len(https_server.requests) == 2


@pytest.mark.parametrize("userinfo,error", [
    ("alice:wrong@", "rejected username/password"),
    ("", "requires authentication"),
])
def test_socks5_refuses(tmp_path, pki, https_server, socks, userinfo, error):
    proxy = f"socks5://{userinfo}127.0.0.1:{socks.port}"
    r = netcheck(tmp_path, url(https_server), proxy, env=trust(pki))
    assert r == f"error=proxy: SOCKS5 proxy at 127.0.0.1:{socks.port} {error}"
    assert https_server.requests == []


def test_http_connect_proxy(tmp_path, pki, https_server, tinyproxy):
    proxy = f"http://127.0.0.1:{tinyproxy.port}"
    assert netcheck(tmp_path, url(https_server), proxy, env=trust(pki)) == "status=200 body=hello"
    reqs = tinyproxy.requests()
    assert len(reqs) == 1 and f"CONNECT 127.0.0.1:{https_server.port}" in reqs[0], reqs


def test_http_proxy_leaves_link_local_direct(tmp_path, tinyproxy):
    proxy = f"http://127.0.0.1:{tinyproxy.port}"
    # Neither address answers here; what matters is which one the proxy was asked for.
    netcheck(tmp_path, "http://169.254.169.254/latest/meta-data/", proxy, timeout_ms=1500)
    netcheck(tmp_path, "http://192.0.2.1/x", proxy, timeout_ms=1500)
    reqs = tinyproxy.requests()
    assert not any("169.254.169.254" in r for r in reqs), reqs
    assert any("192.0.2.1" in r for r in reqs), reqs


def test_proxy_password_stays_out_of_errors(tmp_path):
    port = free_port()  # nothing listens there
    for uri in (f"http://u:pw-hidden@127.0.0.1:{port}", f"socks5://u:pw-hidden@127.0.0.1:{port}"):
        r = netcheck(tmp_path, "https://127.0.0.1:9/x", uri, timeout_ms=5000)
        assert r.startswith("error=") and "pw-hidden" not in r, r


def test_auto_socks_from_environment_with_no_proxy(tmp_path, pki, https_server, open_socks):
    env = dict(trust(pki), ALL_PROXY=f"127.0.0.1:{open_socks.port}",
               NO_PROXY="*.example.test, localhost, 10.0.0.0/8")
    # localhost is listed: direct. 127.0.0.1 is not: through the SOCKS proxy.
    assert netcheck(tmp_path, url(https_server, "localhost"), "auto", env) == \
        "status=200 body=hello"
    assert open_socks.clients() == []
    assert netcheck(tmp_path, url(https_server), "auto", env) == "status=200 body=hello"
    assert len(open_socks.clients()) == 1
    # An address range covering loopback sends it direct as well.
    env["NO_PROXY"] = "127.0.0.0/8"
    assert netcheck(tmp_path, url(https_server), "auto", env) == "status=200 body=hello"
    assert len(open_socks.clients()) == 1
    # SOCKS_SERVER comes first; a bad value there is skipped for the next variable.
    env = dict(trust(pki), SOCKS_SERVER="socks5://127.0.0.1:0",
               all_proxy=f"socks5://127.0.0.1:{open_socks.port}")
    assert netcheck(tmp_path, url(https_server), "auto", env) == "status=200 body=hello"
    assert len(open_socks.clients()) == 2


def test_auto_without_socks_uses_https_proxy(tmp_path, pki, https_server, tinyproxy):
    env = dict(trust(pki), HTTPS_PROXY=f"http://127.0.0.1:{tinyproxy.port}")
    assert netcheck(tmp_path, url(https_server), "auto", env) == "status=200 body=hello"
    assert len(tinyproxy.requests()) == 1
    env["NO_PROXY"] = "127.0.0.1"
    assert netcheck(tmp_path, url(https_server), "auto", env) == "status=200 body=hello"
    assert len(tinyproxy.requests()) == 1


@pytest.mark.parametrize("uri,error", [
    ("ftp://proxy:21", "unknown scheme ftp"),
    ("socks5://proxy:0", "proxy: invalid port in proxy:0"),
    ("socks5://bob:hunter2@proxy:x", 'parse "socks5://bob:xxxxx@proxy:x": invalid port ":x" after host'),
    ("://nowhere", 'parse "://nowhere": missing protocol scheme'),
])
def test_bad_proxy_uri_ends_start_up(tmp_path, uri, error):
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"),
           "QV_CONFIG_FILE": "/nonexistent/qv.conf", "QV_CONFIG_FILE_STRICT": "false"}
    r = subprocess.run([BINARY, "--host-id=5", "--api-token=t", "--dump-file=x.pcap",
                        "--binding=127.0.0.1:1", "--log-type=stderr", f"--lock-dir={tmp_path}",
                        "--fetch-config=false", f"--proxy-uri={uri}"],
                       env=env, capture_output=True, text=True, timeout=30)
    assert r.returncode == 4, r.stderr
    assert f"bad proxy: {error}\n" in r.stderr
    assert "hunter2" not in r.stderr
