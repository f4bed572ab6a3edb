"""The command line of qv-docdb-query: information options, sources and their precedence,
and the texts and exit codes of bad options."""

import json
import os
import re
import subprocess

import pytest

BUILD = os.environ.get("QV_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "build"))
BINARY = os.path.join(BUILD, "qv-docdb-query")

HIDDEN = ["h", "build-version", "dry-run", "metrics-agent-name", "digest-sort", "license",
          "help-secret", "tag-blacklist", "query-log", "max-sample-length"]


def run(args, env=None, tmp_path=None):
    """Runs the agent with a clean environment and no configuration file from the machine."""
    full_env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin")}
    if not any(a.startswith(("--config-file=", "-config-file=")) for a in args) and \
            not (env and "QV_CONFIG_FILE" in env):
        full_env["QV_CONFIG_FILE"] = "/nonexistent/qv-docdb-query-test.conf"
        full_env["QV_CONFIG_FILE_STRICT"] = "false"
    full_env.update(env or {})
    return subprocess.run([BINARY, *args], env=full_env, capture_output=True, text=True,
                          timeout=30)


def current_values(usage):
    """The "Current value" column of the usage text as a dict."""
    table = usage.split("Current value\n" + "-" * 44 + "\n", 1)[1]
    values = {}
    for line in table.splitlines():
        m = re.fullmatch(r"  -(\S+)\s+\"(.*)\"", line)
        assert m, line
        values[m.group(1)] = m.group(2)
    return values


def option_names(usage):
    head = usage.split("\n  Flag ", 1)[0]
    return re.findall(r"^  -([a-z0-9-]+)=", head, re.M)


def test_version():
    # The version line, then the build type and library versions (see test_ops.py).
    r = run(["--version"])
    assert (r.returncode, r.stdout.split("\n")[0]) == (0, "qv-docdb-query version 1.9.189")
    r = run([], env={"QV_VERSION": "true"})
    assert (r.returncode, r.stdout.split("\n")[0]) == (0, "qv-docdb-query version 1.9.189")
    r = run(["-build-version"])
    assert (r.returncode, r.stdout) == (0, "\n")


@pytest.mark.parametrize("flag", ["--help", "-help", "-h"])
def test_help_lists_sorted_visible_options(flag):
    r = run([flag])
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith(
        "qv-docdb-query is Quorvane's DocDB query capture agent.\n"
        "See --license for the terms governing your usage of this program.\n\n")
    names = option_names(r.stdout)
    assert names == sorted(names)
    assert "max-conn" in names and "api-token" in names
    for hidden in HIDDEN:
        assert hidden not in names
    assert "  -max-conn=\"4000\"             Track at most this many connections\n" in r.stdout
    assert "  -api-uri=\"https://api.quorvane.com\"\n" + " " * 31 + "The URI of the Quorvane API\n" \
        in r.stdout
    assert sorted(current_values(r.stdout)) == names


def test_help_secret_includes_hidden_options():
    r = run(["--help-secret"])
    assert r.returncode == 0, r.stderr
    names = option_names(r.stdout)
    assert names == sorted(names)
    for hidden in HIDDEN:
        assert hidden in names
    assert "dry-run" in current_values(r.stdout)


def test_help_json():
    r = run(["--help-json"])
    assert r.returncode == 0, r.stderr
    assert r.stdout.endswith("}\n") and r.stdout.count("\n") == 1
    assert "\\u003c" not in r.stdout and "\\u0026" not in r.stdout
    doc = json.loads(r.stdout)
    assert list(doc) == ["name", "version", "synopsis", "buildVersion", "options"]
    assert doc["name"] == "qv-docdb-query" and doc["version"] == "1.9.189"
    assert doc["buildVersion"] == ""
    names = [o["name"] for o in doc["options"]]
    assert names == sorted(names)
    assert not set(HIDDEN) & set(names)
    assert {"name": "rtime-warn", "description":
            "If response time is higher than rtime-warn, log extra debug",
            "default": "1h0m0s"} in doc["options"]
    assert all(list(o) == ["name", "description", "default"] for o in doc["options"])


@pytest.mark.parametrize("args,env,want", [
    ([], {"QV_MAX_CONN": "100"}, "100"),
    (["--max-conn=50"], {"QV_MAX_CONN": "100"}, "50"),
    (["--max-conn=0x10"], {}, "16"),
    (["-max-conn", "010"], {}, "8"),
    ([], {"qv_max_conn": "100"}, "4000"),
    ([], {"QV_Max_Conn": "100"}, "100"),
    ([], {"QV_MAX_CONN": "lots"}, "4000"),
])
def test_max_conn_sources(args, env, want):
    r = run([*args, "--help"], env=env)
    assert r.returncode == 0, r.stderr
    assert current_values(r.stdout)["max-conn"] == want


def test_first_config_file_wins(tmp_path):
    a = tmp_path / "a.conf"
    b = tmp_path / "b.conf"
    a.write_text(json.dumps({"log-level": 5, "max-conn": 300, "not-an-option": 1}))
    b.write_text(json.dumps({"log-level": 2, "run-dir": "/tmp/qv-run", "sample-interval": 1.5}))
    r = run([f"--config-file={a},{b}", "--help-secret"])
    assert r.returncode == 0, r.stderr
    values = current_values(r.stdout)
    assert values["log-level"] == "5"
    assert values["max-conn"] == "300"
    assert values["run-dir"] == "/tmp/qv-run"
    assert values["sample-interval"] == "1.5"


def test_config_file_help_and_secrets(tmp_path):
    conf = tmp_path / "a.conf"
    conf.write_text(json.dumps({"help": True, "api-token": "tok-secret",
                                "proxy-uri": "http://u:pw@127.0.0.1:1"}))
    r = run([], env={"QV_CONFIG_FILE": str(conf)})
    assert r.returncode == 0, r.stderr
    values = current_values(r.stdout)
    assert values["api-token"] == "<sensitive>"
    assert values["proxy-uri"] == "<sensitive>"
    assert "tok-secret" not in r.stdout and "u:pw" not in r.stdout


@pytest.mark.parametrize("args,text", [
    (["--no-such-option"], "flag provided but not defined: -no-such-option"),
    (["--max-conn=abc"], 'invalid value "abc" for flag -max-conn: parse error'),
    (["--max-conn"], "flag needs an argument: -max-conn"),
    (["---max-conn=1"], "bad flag syntax: ---max-conn=1"),
    (["--version=maybe"], 'invalid boolean value "maybe" for -version: parse error'),
    (["--digest-tags=all"], 'invalid value "all" for flag -digest-tags: value not allowed'),
    (["--tag-delimiters=abc"],
     'invalid value "abc" for flag -tag-delimiters: invalid number of delimiters'),
    (["--config-file=/nonexistent/x.conf"], "open /nonexistent/x.conf: No such file or directory"),
    # Bindings are checked by the start-up sequence, once the identity and token are there.
    (["--host-id=1", "--api-token=t", "--dump-file=x.pcap", "--log-type=stderr",
      "--fetch-config=false", "--binding=h1:27017,h1"], "invalid binding h1:27017,h1"),
    (["--host-id=1", "--api-token=t", "--dump-file=x.pcap", "--log-type=stderr",
      "--fetch-config=false", "--binding=127.0.0.1:70000"], "invalid binding 127.0.0.1:70000"),
])
def test_bad_options_end_with_their_text(args, text):
    r = run(args)
    assert r.returncode == 1
    assert r.stdout == ""
    assert re.search(r"\[FATAL\] (pid\[\d+\] )?" + re.escape(text) + "\n", r.stderr), r.stderr


def test_an_unreadable_parameter_store_ends_with_a_restartable_code():
    # Unlike a bad option, the store may be readable on the next start (code 7, as for a
    # failed configuration fetch from the API; the unit prevents restarts for 1 3 4 5 9).
    r = run(["--parameter-store-prefix=/qv"], env={"AWS_EC2_METADATA_DISABLED": "true"})
    assert r.returncode == 7, r.stderr
    assert "failed to read the parameter store: MissingRegion: could not find region " \
        "configuration" in r.stderr, r.stderr


def test_bad_config_file_is_fatal(tmp_path):
    bad = tmp_path / "bad.conf"
    bad.write_text("{\"max-conn\": ")
    r = run([f"--config-file={bad}"])
    assert r.returncode == 1
    assert "[FATAL]" in r.stderr


def test_missing_file_is_skipped_when_not_strict():
    r = run(["--config-file=/nonexistent/x.conf", "--config-file-strict=false", "--help"])
    assert r.returncode == 0, r.stderr


def test_license():
    r = run(["--license"])
    assert r.returncode == 0
    assert r.stdout.startswith("qv-docdb-query is proprietary software")


def test_start_drops_the_http_status_port_and_runs(tmp_path):
    src = os.environ.get("QV_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
    fixture = os.path.join(src, "tests", "fixtures", "crud_pymongo")
    with open(fixture + ".truth.json") as f:
        bind = json.load(f)["server"]["bind"]
    host, port = bind.rsplit(":", 1)
    status = f"{host}:{int(port) + 1000}"
    r = run(["--host-id=1", "--api-token=t", f"--dump-file={fixture}.pcap", "--log-type=stderr",
             f"--binding={bind},{status}", f"--lock-dir={tmp_path}", "--fetch-config=false",
             "--dry-run"])
    assert r.returncode == 0, r.stderr
    assert f"Removed HTTP endpoint from bindings: ({bind},{status}) => ({bind})" in r.stderr
    assert "qv-docdb-query version 1.9.189 exiting main" in r.stderr
