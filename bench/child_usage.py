"""What a benchmark's child process costs: run to its end (killed at a time limit), with its
own CPU and peak memory from wait4; and the CPU a process still running has used so far."""

import dataclasses
import os
import signal
import subprocess
import tempfile
import time


@dataclasses.dataclass
class Usage:
    code: int      # exit code (negative: the signal that ended it)
    cpu: float     # user + system seconds
    rss_mb: float  # peak resident memory
    wall: float    # seconds
    out: str
    err: str


def run(argv, env=None, timeout=None):
    """Runs argv to its end; a child still running after `timeout` seconds is killed.
    Output goes to files, so a child that writes much never blocks on a full pipe."""
    start = time.monotonic()
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err, \
            tempfile.NamedTemporaryFile("r") as peak:
        # The child's peak memory comes from /usr/bin/time: a peak read by wait4 keeps what
        # the process had before exec, and a child forked from this (possibly large) Python
        # process starts with all of it.
        proc = subprocess.Popen(["/usr/bin/time", "-f", "%M", "-o", peak.name, *argv], env=env,
                                stdout=out, stderr=err, start_new_session=True)
        while True:
            # wait4 reaps the child and returns its CPU, its own children's included.
            pid, status, usage = os.wait4(proc.pid, 0 if timeout is None else os.WNOHANG)
            if pid:
                break
            if time.monotonic() - start > timeout:
                os.killpg(proc.pid, signal.SIGKILL)
                _, status, usage = os.wait4(proc.pid, 0)
                break
            time.sleep(0.02)
        proc.returncode = os.waitstatus_to_exitcode(status)
        wall = time.monotonic() - start
        kbytes = peak.read().strip().splitlines()
        out.seek(0)
        err.seek(0)
        return Usage(proc.returncode, usage.ru_utime + usage.ru_stime,
                     int(kbytes[-1]) / 1024.0 if kbytes and kbytes[-1].isdigit() else float("nan"),
                     wall, out.read().decode(errors="replace"), err.read().decode(errors="replace"))


def cpu_seconds(pid):
    """User + system seconds a running process has used so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
