"""Self-profiling: the profile the agent uploads to the API stand-in opens with google-pprof;
a type without an equivalent or a malformed option is a warning, and the agent runs
without profiling."""

import base64
import os
import re
import shutil
import signal
import subprocess
import time

import pytest

from apisim_run import ApiSim
from test_agent import BINARY, BUILD, agent, base_env, fixture, free_port, start_mock

PPROF = shutil.which("google-pprof")


TCMALLOC = "/usr/lib/x86_64-linux-gnu/libtcmalloc.so.4"


def sanitized_build():
    cache = os.path.join(BUILD, "CMakeCache.txt")
    return os.path.exists(cache) and re.search(r"^QV_SANITIZE:STRING=\w", open(cache).read(), re.M)


@pytest.mark.skipif(os.geteuid() != 0, reason="live capture needs root")
@pytest.mark.skipif(PPROF is None, reason="google-pprof is not installed")
@pytest.mark.parametrize("kind", ["cpu", "heap"])
def test_uploaded_profile_opens_with_google_pprof(tmp_path, kind):
    pymongo = pytest.importorskip("pymongo")
    env = base_env()
    if kind == "heap":
        # Heap profiles need tcmalloc as the allocator from the start, which a sanitizer
        # runtime does not allow.
        if sanitized_build() or not os.path.exists(TCMALLOC):
            pytest.skip("heap profiles need an unsanitized build and tcmalloc")
        env["LD_PRELOAD"] = TCMALLOC
    api = ApiSim(tmp_path)
    mock, port = start_mock(tmp_path)
    proc = None
    seen = ""
    try:
        proc = subprocess.Popen(
            [BINARY, "--host-id=41", "--api-token=t", f"--binding=127.0.0.1:{port}",
             "--capture-device=lo", "--log-type=stderr", f"--lock-dir={tmp_path}",
             "--fetch-config=false", f"--aggr-uri=127.0.0.1:{free_port()}",
             f"--api-uri={api.uri}", f"--profiling={kind}/2s"],
            env=env, stderr=subprocess.PIPE, text=True)
        deadline = time.time() + 30
        while time.time() < deadline:
            line = proc.stderr.readline()
            seen += line
            if not line or "Applying filter" in line:
                break
        # Work for the agent while profiles are recorded (bounded in count and time).
        client = pymongo.MongoClient("127.0.0.1", port, serverSelectionTimeoutMS=5000)
        end = time.time() + 5
        i = 0
        while time.time() < end and i < 20000:
            client.prof.items.find_one({"_id": i})
            i += 1
        client.close()
        while time.time() < deadline:
            line = proc.stderr.readline()
            if not line:
                break
            seen += line
            if f"sent {kind} profile" in line:
                break
        with open(f"/proc/{proc.pid}/maps") as f:
            assert ("libprofiler" if kind == "cpu" else "libtcmalloc") in f.read()
        proc.send_signal(signal.SIGTERM)
        _, rest = proc.communicate(timeout=20)
        seen += rest
    finally:
        if proc and proc.poll() is None:
            proc.kill()
            proc.wait()
        mock.terminate()
        mock.wait(timeout=10)
        api.stop()
    assert f"will send {kind} profile every 2s" in seen, seen
    assert f"sent {kind} profile" in seen, seen
    uploads = [c for c in api.calls()
               if c["path"].endswith(f"/v2/hosts/41/agents/qv-docdb-query/profiles/{kind}")]
    assert uploads and all(c["method"] == "POST" for c in uploads), api.calls()
    # The fullest profile is the one recorded during the traffic.
    body = max((base64.b64decode(c["body"]) for c in uploads), key=len)
    profile = tmp_path / f"{kind}.prof"
    profile.write_bytes(body)
    r = subprocess.run([PPROF, "--text", BINARY, str(profile)], capture_output=True, text=True,
                       timeout=120)
    assert r.returncode == 0, r.stderr
    assert "Total:" in r.stdout, r.stdout + r.stderr


def run_on_fixture(tmp_path, option):
    pcap, truth = fixture("crud_pymongo")
    return agent(["--host-id=42", "--api-token=t", f"--dump-file={pcap}",
                  f"--binding={truth['server']['bind']}", "--dry-run", f"--profiling={option}"],
                 tmp_path)


@pytest.mark.parametrize("option,text", [
    ("mutex/10s", "prof: profile type 'mutex' in option 'mutex/10s' has no equivalent"),
    ("block/10s", "prof: profile type 'block' in option 'block/10s' has no equivalent"),
    ("threadcreate/10s", "prof: profile type 'threadcreate'"),
    ("heap/10s", "need tcmalloc as the allocator"),
    ("cpu", "prof: option 'cpu' isn't type/duration"),
    ("cpu/abc", "prof: bad duration in option 'cpu/abc'"),
    ("disk/30s", "prof: bad profile type in option 'disk/30s'"),
])
def test_a_profiling_problem_is_a_warning_and_the_agent_runs_without(tmp_path, option, text):
    r = run_on_fixture(tmp_path, option)
    assert r.returncode == 0, r.stderr
    line = next((l for l in r.stderr.splitlines() if text in l), None)
    assert line is not None, r.stderr
    assert f'profiling "{option}" (from cmdline): ' in line and \
        line.endswith("; running without profiling"), line
    assert "will send" not in r.stderr


def test_without_the_option_no_profiler_is_loaded(tmp_path):
    # Nothing of gperftools is linked: the CPU profiler is opened only when asked for, and
    # the allocator stays the system's.
    r = subprocess.run(["ldd", BINARY], capture_output=True, text=True, timeout=30)
    assert r.returncode == 0
    for lib in ("libprofiler", "libtcmalloc", "libunwind"):
        assert lib not in r.stdout, r.stdout
