"""The Debian package: built by CPack from the build tree, its control fields, contents,
maintainer scripts and conffiles, and its systemd unit accepted by systemd-analyze.

The package is made from the build under test (configured with the /usr prefix, as
`make test` and `make package` do), so no second build is needed.
"""

import glob
import os
import re
import shutil
import subprocess

import pytest

SRC = os.environ.get("QV_SOURCE_DIR", os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))
BUILD = os.environ.get("QV_BUILD_DIR", os.path.join(SRC, "build"))
UNIT = "/usr/lib/systemd/system/qv-docdb-query.service"


def cache_value(name):
    try:
        text = open(os.path.join(BUILD, "CMakeCache.txt"), encoding="utf-8").read()
    except OSError:
        return None
    m = re.search(r"^%s:[A-Z]+=(.*)$" % re.escape(name), text, re.M)
    return m.group(1) if m else None


@pytest.fixture(scope="module")
def package(tmp_path_factory):
    if cache_value("CMAKE_INSTALL_PREFIX") != "/usr":
        pytest.skip("the build under test is not configured with CMAKE_INSTALL_PREFIX=/usr")
    for tool in ("cpack", "dpkg-deb", "dpkg-shlibdeps"):
        if not shutil.which(tool):
            pytest.skip(f"{tool} not installed")
    out = tmp_path_factory.mktemp("deb")
    r = subprocess.run(["cpack", "-G", "DEB", "--config", os.path.join(BUILD, "CPackConfig.cmake"),
                        "-B", str(out)], capture_output=True, text=True, timeout=600)
    assert r.returncode == 0, r.stdout + r.stderr
    debs = glob.glob(str(out / "*.deb"))
    assert len(debs) == 1, debs
    return debs[0]


def dpkg_deb(*args):
    r = subprocess.run(["dpkg-deb", *args], capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    return r.stdout


def test_control_fields(package):
    info = dpkg_deb("--info", package)
    field = lambda name: re.search(r"^ %s: (.*)$" % name, info, re.M).group(1)
    assert field("Package") == "qv-docdb-query"
    assert field("Version") == "1.9.189"
    assert field("Section") == "net"
    assert field("Maintainer")
    depends = field("Depends")
    # Computed from the programs' shared libraries, plus what the scripts use.
    for lib in ("libc6", "libpcap0.8", "libcurl4", "libssl3", "libcap2", "adduser",
                "libcap2-bin"):
        assert lib in depends, depends
    assert field("Description").startswith("passive query monitoring agent")
    assert re.search(r"^  qv-docdb-query runs on a MongoDB", info, re.M)  # long description
    assert re.search(r"^  \.$", info, re.M)  # paragraph break
    for script in ("postinst", "prerm", "postrm", "conffiles"):
        assert re.search(r"^ .* %s$" % script, info, re.M) or script in info


def test_contents(package):
    contents = dpkg_deb("--contents", package)
    files = {line.split()[-1].lstrip(".") for line in contents.splitlines()}
    modes = {line.split()[-1].lstrip("."): line.split()[0] for line in contents.splitlines()}
    for path in ["/usr/sbin/qv-docdb-query", "/usr/bin/qv-inspect",
                 "/usr/share/man/man8/qv-docdb-query.8", "/usr/share/man/man1/qv-inspect.1",
                 "/usr/share/bash-completion/completions/qv-docdb-query",
                 "/usr/share/bash-completion/completions/qv-inspect",
                 UNIT, "/etc/quorvane/qv-docdb-query.conf", "/etc/quorvane/qv-docdb-query.env",
                 "/usr/share/doc/qv-docdb-query/README.md"]:
        assert path in files, path
    assert modes["/usr/sbin/qv-docdb-query"] == "-rwxr-xr-x"
    assert modes["/etc/quorvane/qv-docdb-query.env"] == "-rw-------"
    # Nothing from the build tree or the tests leaks in.
    assert not [f for f in files if "/build/" in f or "/tests/" in f or f.endswith(".a")]


def test_unpacked_unit_scripts_and_conffiles(package, tmp_path):
    root = tmp_path / "root"
    control = tmp_path / "control"
    dpkg_deb("-x", package, str(root))
    dpkg_deb("-e", package, str(control))

    conffiles = (control / "conffiles").read_text().split()
    assert conffiles == ["/etc/quorvane/qv-docdb-query.conf", "/etc/quorvane/qv-docdb-query.env"]
    for script in ("postinst", "prerm", "postrm"):
        path = control / script
        assert os.access(path, os.X_OK), script
        assert subprocess.run(["sh", "-n", str(path)]).returncode == 0, script
    postinst = (control / "postinst").read_text()
    assert "adduser --system" in postinst and "setcap cap_net_raw,cap_net_admin=eip" in postinst

    unit = (root / UNIT.lstrip("/")).read_text()
    for line in ["User=qv-docdb-query", "AmbientCapabilities=CAP_NET_RAW CAP_NET_ADMIN",
                 "CapabilityBoundingSet=CAP_NET_RAW CAP_NET_ADMIN", "NoNewPrivileges=yes",
                 "ProtectSystem=strict", "ProtectHome=yes", "PrivateTmp=yes",
                 "LogsDirectory=quorvane", "RuntimeDirectory=qv-docdb-query",
                 "StateDirectory=qv-docdb-query", "Restart=always", "Type=notify",
                 "EnvironmentFile=-/etc/quorvane/qv-docdb-query.env"]:
        assert re.search("^" + re.escape(line) + "$", unit, re.M), line
    prevent = re.search(r"^RestartPreventExitStatus=(.*)$", unit, re.M).group(1).split()
    assert {"1", "3", "5", "9"} <= set(prevent) and not {"0", "2", "6"} & set(prevent)
    exec_start = re.search(r"^ExecStart=(.*)$", unit, re.M).group(1)
    assert "token" not in exec_start
    assert exec_start.split()[0] == "/usr/sbin/qv-docdb-query"

    # The example configuration is valid for the agent as shipped (bar the host id and
    # token, which the environment file provides).
    agent = root / "usr/sbin/qv-docdb-query"
    r = subprocess.run([str(agent), "--check-config",
                        f"--config-file={root}/etc/quorvane/qv-docdb-query.conf"],
                       env={"PATH": "/usr/bin:/bin", "QV_HOST_ID": "1", "QV_API_TOKEN": "x",
                            "ASAN_OPTIONS": "detect_leaks=0"},
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stdout + r.stderr

    if not shutil.which("systemd-analyze"):
        pytest.skip("systemd-analyze not installed")
    # Verify against the host's own targets, as on a host with the package installed;
    # this works without a running systemd.
    units = root / "usr/lib/systemd/system"
    for f in glob.glob("/lib/systemd/system/*.target") + glob.glob("/lib/systemd/system/*.slice"):
        shutil.copy(f, units)
    (root / "bin").mkdir(exist_ok=True)
    shutil.copy(shutil.which("kill"), root / "bin" / "kill")
    r = subprocess.run(["systemd-analyze", "verify", "--man=no", f"--root={root}", UNIT],
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 0 and r.stdout + r.stderr == "", r.stdout + r.stderr
