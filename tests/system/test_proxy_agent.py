"""The agent itself through real proxies: its API calls (to tools/apisim over HTTPS) and
its parameter-store reads go through microsocks or tinyproxy, and the configuration it
reports shows the parameter store's options with source "awsps", below the files and
above the API."""

import json

import pytest

from test_api import agent_env, ca, run_to_end  # noqa: F401  (ca is a fixture)
from test_paramstore import KEY, SECRET, Store
from test_proxy_peers import Microsocks, Tinyproxy, needs_peers

pytestmark = needs_peers


@pytest.mark.parametrize("kind", ["socks5", "http"])
def test_agent_api_and_parameter_store_through_proxy(tmp_path, ca, kind):  # noqa: F811
    store = Store(tmp_path, params={"/qv/max-conn": "77", "/qv/max-query-slots": "55",
                                    "/qv/vlan-level": "3"})
    proxy = Microsocks(tmp_path, "dave", "d-secret-pw") if kind == "socks5" else \
        Tinyproxy(tmp_path)
    uri = f"socks5://dave:d-secret-pw@127.0.0.1:{proxy.port}" if kind == "socks5" else \
        f"http://127.0.0.1:{proxy.port}"
    cfgfile = tmp_path / "qv.json"
    cfgfile.write_text(json.dumps({"max-query-slots": 44}))
    env = dict(agent_env(ca), HOME="/nonexistent", AWS_EC2_METADATA_DISABLED="true",
               AWS_ACCESS_KEY_ID=KEY, AWS_SECRET_ACCESS_KEY=SECRET, AWS_REGION="us-east-1",
               AWS_ENDPOINT_URL_SSM=f"http://{store.addr}", QV_CONFIG_FILE=str(cfgfile))
    try:
        r, api, _ = run_to_end(tmp_path, ca, extra=[f"--proxy-uri={uri}",
                                                    "--parameter-store-prefix=/qv"],
                               env=env, config={"max-conn": "999", "vlan-level": "2",
                                                "max-digest-length": "100"})
        seen = proxy.clients() if kind == "socks5" else proxy.requests()
    finally:
        proxy.close()
        store.close()
    assert r.returncode == 0, r.stderr
    assert "d-secret-pw" not in r.stderr
    calls = api.calls()
    assert calls and all(c["status"] == 200 for c in calls), calls
    api_port = api.uri.rsplit(":", 1)[1].rstrip("/")
    store_port = store.addr.rsplit(":", 1)[1]
    pages = len(store.requests())
    to_api = [l for l in seen if f"127.0.0.1:{api_port}" in l]
    to_store = [l for l in seen if f"127.0.0.1:{store_port}" in l]
    if kind == "socks5":
        # One tunnel per transfer: every API call and every page went through it.
        assert (len(to_api), len(to_store)) == (len(calls), pages), seen
    else:
        # libcurl keeps the CONNECT tunnel to the API open between calls; plain HTTP to
        # the store is one proxied request per page.
        assert to_api and all("CONNECT" in l for l in to_api), seen
        assert len(to_store) == pages and all("POST" in l for l in to_store), seen
    assert all(q["sig_ok"] for q in store.requests())
    elems = api.calls("report_config")[0]["body"]["Elems"]
    assert elems["max-query-slots"] == {"value": "44", "source": "cfgfile"}
    assert elems["max-conn"] == {"value": "77", "source": "awsps"}
    assert elems["vlan-level"] == {"value": "3", "source": "awsps"}
    assert elems["max-digest-length"] == {"value": "100", "source": "api"}
