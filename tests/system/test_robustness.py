"""Hostile configuration, faults that end the process, and nothing lost at shutdown."""

import os
import subprocess
import time

import pytest

from test_agent import (BINARY, IS_ROOT, LiveRun, agent, base_env, fault_hooks_built, fixture,
                        run_with_fault)


def summed(metrics, name):
    return sum(m["value"] for m in metrics
               if m["name"] == name and isinstance(m["value"], (int, float)))


BASE = ["--host-id=5", "--api-token=t", "--dump-file=x.pcap", "--binding=127.0.0.1:1"]


@pytest.mark.parametrize("args,env,text", [
    (["--max-conn=-1"], {}, "invalid value -1 for max-conn (from cmdline): the accepted range is"),
    (["--max-conn=4294967297"], {}, "invalid value 4294967297 for max-conn"),
    ([], {"QV_MAX_CONN": "2147483648"}, "invalid value 2147483648 for max-conn (from environ)"),
    (["--digest-queue-size=1099511627776"], {}, "for digest-queue-size"),
    (["--stream-length-limit=0"], {}, "for stream-length-limit"),
    (["--config-file=/dev/zero"], {}, "/dev/zero: not a regular file"),
])
def test_bad_limits_and_files_are_refused_at_start(tmp_path, args, env, text):
    full_env = base_env()
    full_env.update(env)
    r = subprocess.run([BINARY, "--log-type=stderr", f"--lock-dir={tmp_path}",
                        "--fetch-config=false", *BASE, *args],
                       env=full_env, capture_output=True, text=True, timeout=30)
    assert r.returncode == 1, r.stderr
    assert text in r.stderr


def test_config_file_from_a_fifo_or_with_junk_after_a_nul_is_refused(tmp_path):
    fifo = tmp_path / "qv.conf"
    os.mkfifo(fifo)
    junk = tmp_path / "junk.conf"
    junk.write_bytes(b'{"max-conn":10}\x00junk')
    for path, text in [(fifo, "not a regular file"), (junk, "NUL byte at offset 15")]:
        r = agent([*BASE, f"--config-file={path}"], tmp_path, timeout=30)
        assert r.returncode == 1, r.stderr
        assert text in r.stderr


@pytest.mark.skipif(not fault_hooks_built(), reason="fault injection is only in test builds")
def test_hardware_fault_in_a_task_ends_with_125_and_a_trace(tmp_path):
    pcap, truth = fixture("throughput_2000")
    env = base_env()
    env["QV_TEST_FAULT"] = "segv"
    logdir = tmp_path / "log"
    logdir.mkdir()
    r = subprocess.run(
        [BINARY, "--host-id=11", "--api-token=t", f"--dump-file={pcap}",
         f"--binding={truth['server']['bind']}", "--log-type=file", f"--log-dir={logdir}",
         f"--lock-dir={tmp_path}", "--fetch-config=false", "--dry-run"],
        env=env, capture_output=True, text=True, timeout=60)
    assert r.returncode == 125, r.stderr[-3000:]
    head = "PANIC: SIGSEGV: segmentation violation at address 0x0"
    assert head in r.stderr
    assert "touchNullForTest" in r.stderr
    logged = (logdir / "qv-docdb-query_11.log").read_text()
    assert head in logged and "touchNullForTest" in logged


@pytest.mark.skipif(not fault_hooks_built(), reason="fault injection is only in test builds")
def test_a_capture_that_ended_by_a_fault_is_not_a_normal_end(tmp_path):
    r = run_with_fault("sniffer", tmp_path)
    assert "TCP sniffer exiting with panic" in r.stderr
    assert r.returncode == 125, r.stderr[-3000:]
    assert "exiting: a fault ended the capture" in r.stderr


@pytest.mark.skipif(not fault_hooks_built(), reason="fault injection is only in test builds")
def test_a_task_fault_report_carries_the_stack_of_the_throw(tmp_path):
    r = run_with_fault("robust", tmp_path, ["--robust-timeout=1s"])
    assert r.returncode == 2
    assert "exception of type std::runtime_error, thrown at:\n  #0 " in r.stderr


@pytest.mark.skipif(not IS_ROOT, reason="live capture needs root")
def test_sigterm_right_after_the_queries_loses_none_of_them(tmp_path):
    """The operations of the last, partial second reach the aggregator before the exit."""
    pymongo = pytest.importorskip("pymongo")
    with LiveRun(tmp_path, 19) as run:
        client = pymongo.MongoClient("127.0.0.1", run.port, serverSelectionTimeoutMS=5000)
        coll = client.demo.items
        for i in range(30):
            coll.find_one({"_id": i})
        client.close()
        time.sleep(0.2)  # the frames reach the capture; the second is not over
        assert run.stop() == 0, run.seen
        assert "exiting on terminated" in run.seen
    assert summed(run.sink.metrics(), "host.totals.queries.tput") >= 30, run.seen[-3000:]
