"""Operating the agent like any Linux daemon: configuration check, logs and log rotation,
signals, the lock and privilege messages, version and manual page, and qv-inspect's
help for a capture whose server port is not the binding."""

import json
import os
import pathlib
import re
import shutil
import signal
import socket
import stat
import subprocess
import tempfile
import time

import pytest

SRC = os.environ.get("QV_SOURCE_DIR", os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))
BUILD = os.environ.get("QV_BUILD_DIR", os.path.join(SRC, "build"))
BINARY = os.path.join(BUILD, "qv-docdb-query")
INSPECT = os.path.join(BUILD, "qv-inspect")
FIXTURES = os.path.join(SRC, "tests", "fixtures")
IS_ROOT = os.geteuid() == 0
SECRET = "tok-S3CRET-4f9a"


def fixture(name):
    with open(os.path.join(FIXTURES, name + ".truth.json")) as f:
        truth = json.load(f)
    return os.path.join(FIXTURES, name + ".pcap"), truth


def env(**extra):
    e = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "ASAN_OPTIONS": "detect_leaks=0"}
    e.update(extra)
    return e


def run(args, timeout=60, **extra_env):
    return subprocess.run([BINARY, *args], env=env(**extra_env), capture_output=True, text=True,
                          timeout=timeout)


def write_config(tmp_path, doc, name="agent.conf"):
    path = tmp_path / name
    path.write_text(json.dumps(doc) if not isinstance(doc, str) else doc)
    return path


# --check-config ---------------------------------------------------------------------------

def check(tmp_path, doc, *args, **extra_env):
    conf = write_config(tmp_path, doc)
    return run(["--check-config", f"--config-file={conf}", *args], **extra_env), conf


def test_check_config_good_shows_values_sources_and_warnings(tmp_path):
    r, conf = check(tmp_path, {"host-id": 12, "api-token": SECRET, "binding": "127.0.0.1:27017",
                               "log-level": "debug", "no-such-key": 1},
                    "--max-conn=50", QV_VLAN_LEVEL="2")
    assert r.returncode == 0, r.stdout + r.stderr
    out = r.stdout
    assert SECRET not in out + r.stderr
    assert re.search(r'^  -api-token\s+<sensitive> \(cfgfile\)$', out, re.M), out
    assert re.search(r'^  -max-conn\s+"50" \(cmdline\)$', out, re.M)
    assert re.search(r'^  -vlan-level\s+"2" \(environ\)$', out, re.M)
    assert re.search(r'^  -log-level\s+"6" \(cfgfile\)$', out, re.M)
    assert re.search(r'^  -capture-buflen\s+"8388608" \(default\)$', out, re.M)
    assert f'warning: {conf}: unknown key "no-such-key" (ignored)' in out
    assert out.endswith("configuration OK\n")


@pytest.mark.parametrize("doc,args,code,texts", [
    # A value that does not parse: the file, the key and the value, as at start-up.
    ({"host-id": 1, "api-token": SECRET, "binding": "127.0.0.1:1", "max-conn": "lots"}, [], 1,
     ['invalid value "lots" for key "max-conn"']),
    ({"host-id": 1, "api-token": SECRET, "binding": "127.0.0.1:1", "log-level": "LOUD"}, [], 1,
     ['invalid value "LOUD" for key "log-level"', "DISABLED, FATAL, ERROR, WARN, INFO"]),
    ('{"host-id": 1, "api-token": "' + SECRET + '",', [], 1, ["parse error"]),
    # Values that parse but cannot run: every start-up error is listed.
    ({"api-token": SECRET}, ["--log-type=journal", "--query-whitelist-pattern=(x"], 1,
     ["error: host-id flag required.", "error: illegal value for --log-type: journal",
      "error: binding flag required.", "error: error parsing regexp:",
      "configuration has 4 error(s)"]),
    ({"host-id": 1, "binding": "nonsense"}, [], 1,
     ["error: api-token flag required.", "error: invalid binding nonsense"]),
])
def test_check_config_bad(tmp_path, doc, args, code, texts):
    r, conf = check(tmp_path, doc, *args)
    both = r.stdout + r.stderr
    assert r.returncode == code, both
    for t in texts:
        assert t in both
    assert SECRET not in both
    if "invalid value" in texts[0] or "parse error" in texts[0]:
        assert str(conf) in r.stderr  # the file is named


# The packaged layout: host id and token in the environment file the unit reads, the
# operator's settings in the drop-in folder beside the main file.
GOOD_ENV = f"# qv-docdb-query\nQV_HOST_ID=12\nQV_API_TOKEN='{SECRET}'\n"


@pytest.mark.parametrize("envtext,doc,dropin,extra_env,code,texts", [
    (GOOD_ENV, {"binding": "127.0.0.1:27017", "max-conn": 10}, {"max-conn": 50}, {}, 0,
     ["configuration OK", '-host-id                     "12" (environ)',
      '-max-conn                    "50" (cfgfile)']),
    # Values that parse but that the start refuses.
    (GOOD_ENV, {"binding": "127.0.0.1:27017"}, {"max-conn": 0}, {}, 1,
     ["error: invalid value 0 for max-conn (from cfgfile): the accepted range is 1 to",
      "configuration has 1 error(s)"]),
    # A bad value in the environment is an error, not a value silently left out.
    (GOOD_ENV, {"binding": "127.0.0.1:27017"}, None, {"QV_SLOW_QUERY_TIME": "soon"}, 1,
     ['error: environment QV_SLOW_QUERY_TIME: invalid value "soon"']),
    (GOOD_ENV + "QV_MAX_CONN=lots\n", {"binding": "127.0.0.1:27017"}, None, {}, 1,
     ['error: environment QV_MAX_CONN: invalid value "lots"']),
    # Misspelt names, in the environment file and in the configuration.
    (GOOD_ENV.replace("QV_HOST_ID", "QV_HOST_IDD"), {"binding": "127.0.0.1:27017"}, None, {}, 1,
     ["QV_HOST_IDD names no option (did you mean QV_HOST_ID?)", "error: host-id flag required."]),
    (GOOD_ENV, {"binding": "127.0.0.1:27017", "max-conns": 9}, None, {}, 0,
     ['unknown key "max-conns" (ignored; did you mean "max-conn"?)']),
    # Duplicate keys: only one of the two values would run.
    (GOOD_ENV, '{"binding": "127.0.0.1:1", /* old */ "binding": "127.0.0.1:2"}', None, {}, 1,
     ['key "binding" appears more than once (the last one is used)']),
    # A line systemd would not read as NAME=VALUE.
    (GOOD_ENV + "export QV_MAX_CONN=5\n", {"binding": "127.0.0.1:27017"}, None, {}, 1,
     ['line 4: "export QV_MAX_CONN=5" is not a NAME=VALUE line']),
])
def test_check_config_with_env_file_and_drop_ins(tmp_path, envtext, doc, dropin, extra_env, code,
                                                texts):
    envfile = tmp_path / "agent.env"
    envfile.write_text(envtext)
    if dropin is not None:
        (tmp_path / "agent.d").mkdir()
        (tmp_path / "agent.d" / "50-site.json").write_text(json.dumps(dropin))
    r, _ = check(tmp_path, doc, f"--env-file={envfile}", **extra_env)
    both = r.stdout + r.stderr
    assert r.returncode == code, both
    for t in texts:
        assert t in both, both
    assert SECRET not in both


def test_log_level_accepts_names_and_numbers():
    for value, want in [("DEBUG", "6"), ("warn", "3"), ("2", "2")]:
        r = run(["--help", f"--log-level={value}", "--config-file="])
        assert r.returncode == 0, r.stderr
        assert re.search(r'^  -log-level\s+"%s"$' % want, r.stdout, re.M), value


def test_version_reports_build_and_libraries():
    r = run(["--version"])
    assert r.returncode == 0
    first, rest = r.stdout.split("\n", 1)
    assert first == "qv-docdb-query version 1.9.189"
    assert re.search(r"^build: \S+$", rest, re.M)
    libs = re.search(r"^libraries: (.*)$", rest, re.M).group(1)
    for name in ["libpcap", "libcurl", "OpenSSL", "zlib", "snappy", "zstd"]:
        assert re.search(re.escape(name) + r" \d+\.\d+", libs), libs


# Manual pages --------------------------------------------------------------------------

def help_options(program, *args):
    out = subprocess.run([program, "--help", *args], env=env(), capture_output=True, text=True,
                         timeout=30).stdout
    head = out.split("\n  Flag ", 1)[0]
    return sorted(re.findall(r"^  -([a-z0-9-]+)=", head, re.M))


def man_options(page):
    text = open(page, encoding="utf-8").read()
    return text, sorted(re.findall(r"^\\fB\\-\\-([a-z0-9\\-]+)\\fR", text, re.M))


@pytest.mark.parametrize("program,page,extra", [
    ("qv-docdb-query", "qv-docdb-query.8", ["--config-file="]),
    ("qv-inspect", "qv-inspect.1", []),
])
def test_manual_page_lists_the_options_of_help(program, page, extra):
    path = os.path.join(BUILD, "doc", page)
    if not os.path.exists(path):
        pytest.skip("manual pages not generated in this build (no python3 at configure time)")
    text, opts = man_options(path)
    opts = sorted(o.replace("\\-", "-") for o in opts)
    assert opts == help_options(os.path.join(BUILD, program), *extra)
    assert ".SS Capture" in text or ".SS Input" in text  # grouped by purpose
    completion = open(os.path.join(BUILD, "doc", program + ".bash-completion")).read()
    for o in opts:
        assert "--" + o in completion


# Logs, signals, lock and privileges -------------------------------------------------------

def test_missing_log_dir_is_created_and_stop_reasons_reach_the_log(tmp_path):
    pcap, truth = fixture("crud_pymongo")
    log_dir = tmp_path / "var" / "log" / "quorvane"
    # No binding: a start-up error after the log output is chosen.
    r = run(["--host-id=3", "--api-token=t", f"--dump-file={pcap}", "--log-type=file",
             f"--log-dir={log_dir}", f"--lock-dir={tmp_path}", "--fetch-config=false",
             "--config-file="])
    assert r.returncode == 1
    assert stat.S_IMODE(os.stat(log_dir).st_mode) == 0o750 & ~current_umask()
    logged = (log_dir / "qv-docdb-query_3.log").read_text()
    assert "[FATAL]" in logged and "binding flag required." in logged
    assert "binding flag required." in r.stderr


def current_umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


def test_log_dir_that_cannot_be_made_is_named(tmp_path):
    pcap, _ = fixture("crud_pymongo")
    blocker = tmp_path / "file"
    blocker.write_text("")
    r = run(["--host-id=3", "--api-token=t", f"--dump-file={pcap}", "--log-type=file",
             f"--log-dir={blocker}/logs", f"--lock-dir={tmp_path}", "--fetch-config=false",
             "--config-file="])
    assert r.returncode == 1
    assert f"cannot create the log directory {blocker}/logs (log-dir)" in r.stderr


def test_syslog_log_type_is_accepted(tmp_path):
    pcap, truth = fixture("crud_pymongo")
    r = run(["--host-id=3", "--api-token=t", f"--dump-file={pcap}", "--log-type=syslog",
             f"--binding={truth['server']['bind']}", f"--lock-dir={tmp_path}",
             "--fetch-config=false", "--dry-run", "--config-file="])
    assert r.returncode == 0, r.stderr
    assert "unsupported" not in r.stderr


def test_default_aggregator_socket_missing_falls_back_to_udp_at_once(tmp_path):
    pcap, truth = fixture("crud_pymongo")
    r = run(["--host-id=3", "--api-token=t", f"--dump-file={pcap}", "--log-type=stderr",
             f"--binding={truth['server']['bind']}", f"--lock-dir={tmp_path}",
             f"--run-dir={tmp_path}/run", "--fetch-config=false", "--config-file="])
    assert r.returncode == 0, r.stderr
    sock = f"{tmp_path}/run/quorvane/qv-aggregator/qv-aggregator.sock"
    assert f"Ignoring aggregator URI {sock}: no such socket file, trying the next one" in r.stderr
    assert "Using aggregator URI 127.0.0.1:8034" in r.stderr
    assert "capturing MongoDB traffic on capture file" in r.stderr


def drop_privileges(args):
    return ["/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
            "--inh-caps=-all", *args]


needs_root = pytest.mark.skipif(not IS_ROOT or not os.path.exists("/usr/bin/setpriv"),
                                reason="needs root to act as another user")


@pytest.fixture
def shared_dir():
    """A directory every user can reach (pytest's own temporary tree is root's alone)."""
    path = tempfile.mkdtemp(prefix="qv-ops-")
    os.chmod(path, 0o777)
    yield pathlib.Path(path)
    shutil.rmtree(path, ignore_errors=True)


@needs_root
def test_lock_file_of_another_user_is_not_another_instance(shared_dir):
    tmp_path = shared_dir
    pcap, truth = fixture("crud_pymongo")
    lock = tmp_path / "qv-docdb-query_8"
    lock.write_text("")
    os.chmod(lock, 0o400)  # as a root run leaves it
    r = subprocess.run(drop_privileges(
        [BINARY, "--host-id=8", "--api-token=t", f"--dump-file={pcap}", "--log-type=stderr",
         f"--binding={truth['server']['bind']}", f"--lock-dir={tmp_path}",
         "--fetch-config=false", "--dry-run", "--config-file="]),
        env=env(), capture_output=True, text=True, timeout=60)
    if r.returncode == 126 or "Permission denied" in r.stderr and "lock" not in r.stderr:
        pytest.skip("the build tree is not readable by the unprivileged user")
    assert r.returncode == 1, r.stderr
    assert "cannot open the lock file: permission denied" in r.stderr
    assert "another instance" not in r.stderr


@needs_root
def test_privilege_error_names_the_capabilities(tmp_path):
    os.chmod(tmp_path, 0o777)
    r = subprocess.run(drop_privileges(
        [BINARY, "--host-id=5", "--api-token=t", "--binding=127.0.0.1:27017",
         "--log-type=stderr", f"--lock-dir={tmp_path}", "--fetch-config=false",
         "--config-file="]), env=env(), capture_output=True, text=True, timeout=30)
    if r.returncode == 126:
        pytest.skip("the build tree is not readable by the unprivileged user")
    assert r.returncode == 9, r.stderr
    text = r.stderr
    assert text.index("need to run as root / elevated admin") < text.index("CAP_NET_RAW and CAP_NET_ADMIN suffice")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(path, text, seconds):
    deadline = time.time() + seconds
    while time.time() < deadline:
        if path.exists() and text in path.read_text(errors="replace"):
            return True
        time.sleep(0.1)
    return False


@pytest.mark.skipif(not IS_ROOT, reason="live capture needs root")
def test_sighup_reopens_a_rotated_log_and_user_signals_are_ignored(tmp_path):
    log_dir = tmp_path / "logs"
    log = log_dir / "qv-docdb-query_21.log"
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sink:
        sink.bind(("127.0.0.1", 0))
        port = free_port()
        proc = subprocess.Popen(
            [BINARY, "--host-id=21", "--api-token=t", f"--binding=127.0.0.1:{port}",
             "--capture-device=lo", "--log-type=file", f"--log-dir={log_dir}",
             f"--lock-dir={tmp_path}", "--fetch-config=false", "--config-file=",
             f"--aggr-uri=127.0.0.1:{sink.getsockname()[1]}"],
            env=env(), stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        try:
            assert wait_for(log, "capturing MongoDB traffic on lo", 30), log.read_text()
            # A refused connection to the bound port: captured packets for the first
            # sample line, which waits for a sample that holds traffic.
            with socket.socket() as c:
                c.connect_ex(("127.0.0.1", port))
            assert wait_for(log, "first metrics sample sent to the aggregator:", 30)
            assert len(re.findall("first metrics sample sent", log.read_text())) == 1
            rotated = log_dir / "qv-docdb-query_21.log.1"
            os.rename(log, rotated)
            log.write_text("")  # logrotate's "create"
            for sig in (signal.SIGHUP, signal.SIGUSR1, signal.SIGUSR2):
                proc.send_signal(sig)
            assert wait_for(log, "hangup signal received: log output reopened", 10)
            time.sleep(0.5)
            assert proc.poll() is None, proc.stderr.read()
            # Still running a few ticks later, and still only one first-sample line.
            time.sleep(2)
            assert proc.poll() is None
            assert "first metrics sample sent" not in log.read_text()
        finally:
            proc.send_signal(signal.SIGTERM)
            code = proc.wait(timeout=30)
    assert code == 0


# qv-inspect -----------------------------------------------------------------------------

def inspect(*args, **extra_env):
    return subprocess.run([INSPECT, *args], env=env(**extra_env), capture_output=True,
                          text=True, timeout=120)


def test_inspect_lists_server_ports_when_nothing_matched_the_binding():
    pcap, truth = fixture("crud_pymongo")
    port = truth["server"]["port"]
    r = inspect(f"--dump-file={pcap}", "--binding=127.0.0.1:1")
    assert r.returncode == 1
    assert "nothing in" in r.stderr and "matched the binding 127.0.0.1:1" in r.stderr
    m = re.search(r"busiest TCP server ports in it are: (\d+) \((\d+) packets\)", r.stderr)
    assert m and int(m.group(1)) == port and int(m.group(2)) > 0, r.stderr
    assert f"--binding=0.0.0.0:{port}" in r.stderr


def test_inspect_usage_reads_as_a_sentence_and_env_prefix_has_one_underscore():
    r = inspect("--help")
    assert r.stdout.startswith("qv-inspect is a tool that decodes")
    pcap, truth = fixture("crud_pymongo")
    r = inspect(f"--dump-file={pcap}", QV_FORMAT="table", QV_BINDING=truth["server"]["bind"])
    assert r.returncode == 0, r.stderr
    assert not r.stdout.startswith("{")  # the table, not JSON lines
