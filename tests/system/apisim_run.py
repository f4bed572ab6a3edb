"""The API stand-in (tools/apisim) as the system tests run it: started on a free loopback
port, waited for, its record of calls read back, its fault rules changed while it runs."""

import json
import os
import subprocess
import time

SRC = os.environ.get("QV_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
APISIM = os.path.join(SRC, "tools", "apisim", "apisim.py")


class ApiSim:
    """`uri` is the base the agent takes as --api-uri. With `ca` (a directory holding
    srv.pem and srv.key) the stand-in speaks HTTPS; `config` is the stored configuration
    GET config answers; `prefix` runs it through another command (a network namespace)."""

    def __init__(self, tmp_path, token="t", *, ca=None, config=None, faults=(), prefix=(),
                 timeout=180):
        self.ca = ca
        self.out = tmp_path / "api.jsonl"
        self.fault_file = tmp_path / "faults.json"
        ready = tmp_path / "api.addr"
        args = [*prefix, "/usr/bin/python3", APISIM, "--token", token, "--out", str(self.out),
                "--ready-file", str(ready), "--fault-file", str(self.fault_file),
                "--timeout", str(timeout)]
        if ca is not None:
            args += ["--cert", str(ca / "srv.pem"), "--key", str(ca / "srv.key")]
        if config is not None:
            stored = tmp_path / "stored.json"
            stored.write_text(json.dumps(config))
            args += ["--config", str(stored)]
        for f in faults:
            args += ["--fault", f]
        self.proc = subprocess.Popen(args, stderr=subprocess.DEVNULL)
        deadline = time.time() + 10
        while time.time() < deadline:
            if ready.exists() and ready.read_text().strip():
                self.uri = ready.read_text().strip()
                return
            if self.proc.poll() is not None:
                break
            time.sleep(0.05)
        self.stop()
        raise AssertionError("the API stand-in did not report its address")

    def set_faults(self, rules):
        """Replaces the fault rules; the stand-in reads them again on every call."""
        tmp = self.fault_file.with_suffix(".tmp")
        tmp.write_text(json.dumps(rules))
        os.replace(tmp, self.fault_file)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
        self.proc.wait(timeout=10)

    def calls(self, route=None):
        if not self.out.exists():
            return []
        calls = [json.loads(l) for l in self.out.read_text().splitlines() if l.strip()]
        return [c for c in calls if route is None or c["route"] == route]
