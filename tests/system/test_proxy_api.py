"""The API client's calls through the configured transport: over HTTPS to the API
stand-in (tools/apisim) via microsocks and tinyproxy, and refused SOCKS credentials."""

import json
import os
import subprocess
import time

import pytest

from test_proxy_peers import (BUILD, SRC, Microsocks, Tinyproxy, make_ca,  # noqa: F401
                              needs_peers)

pytestmark = needs_peers
APISIM = os.path.join(SRC, "tools", "apisim", "apisim.py")
UNIT_API = os.path.join(BUILD, "tests", "unit_api")


@pytest.fixture
def api(tmp_path):
    pki = make_ca(tmp_path)
    (tmp_path / "config.json").write_text(json.dumps({"max-conn": "123"}))
    ready = tmp_path / "api.ready"
    proc = subprocess.Popen(["/usr/bin/python3", APISIM, "--cert", pki["cert"], "--key",
                             pki["key"], "--token", "tok", "--config",
                             str(tmp_path / "config.json"), "--out", str(tmp_path / "api.jsonl"),
                             "--ready-file", str(ready), "--timeout", "120"])
    for _ in range(300):
        if ready.exists() and ready.read_text().strip():
            break
        time.sleep(0.05)
    yield {"base": ready.read_text().strip(), "ca": pki["ca"], "log": tmp_path / "api.jsonl"}
    proc.terminate()
    proc.wait(timeout=10)


def get_config(tmp_path, api, proxy):
    out = tmp_path / f"apicheck-{time.monotonic_ns()}.txt"
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "SSL_CERT_FILE": api["ca"],
           "QV_APICHECK_BASE": api["base"], "QV_APICHECK_TOKEN": "tok",
           "QV_NETCHECK_PROXY": proxy, "QV_NETCHECK_OUT": str(out)}
    r = subprocess.run([UNIT_API, "--gtest_filter=ClientThroughProxyLive.GetConfig"], env=env,
                       capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stdout + r.stderr
    return out.read_text()


def test_api_calls_through_socks5_and_connect_proxies(tmp_path, api):
    socks = Microsocks(tmp_path, "carol", "c-pass")
    http = Tinyproxy(tmp_path)
    try:
        assert get_config(tmp_path, api, f"socks5://carol:c-pass@127.0.0.1:{socks.port}") == \
            "ok max-conn=123"
        assert len(socks.clients()) == 1
        assert get_config(tmp_path, api, f"http://127.0.0.1:{http.port}") == "ok max-conn=123"
        assert len(http.requests()) == 1
        r = get_config(tmp_path, api, f"socks5://carol:nope@127.0.0.1:{socks.port}")
        assert r.startswith('error=Get "https://127.0.0.1:') and r.endswith(
            f": proxy: SOCKS5 proxy at 127.0.0.1:{socks.port} rejected username/password"), r
        assert "nope" not in r
        calls = [json.loads(l) for l in api["log"].read_text().splitlines()]
        assert len(calls) == 2
    finally:
        socks.close()
        http.close()
