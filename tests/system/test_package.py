"""The Debian package: built by CPack from the build tree, its control fields, contents,
maintainer scripts and conffiles, its systemd unit accepted by systemd-analyze, lintian's
verdict, and its installation, interrupted upgrade, removal and purge by dpkg.

The package is made from the build under test, so no second build is needed. It installs
to /usr and /etc whatever prefix that build was configured with.
"""

import glob
import gzip
import os
import re
import shutil
import subprocess

import pytest

SRC = os.environ.get("QV_SOURCE_DIR", os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))
BUILD = os.environ.get("QV_BUILD_DIR", os.path.join(SRC, "build"))
UNIT = "/usr/lib/systemd/system/qv-docdb-query.service"
HELPER = "/usr/libexec/qv-docdb-query/qv-dump"
DOC = "/usr/share/doc/qv-docdb-query"
CONFFILES = ["/etc/quorvane/qv-docdb-query.conf", "/etc/quorvane/qv-docdb-query.env",
             "/etc/logrotate.d/qv-docdb-query"]


def cache_value(name):
    try:
        text = open(os.path.join(BUILD, "CMakeCache.txt"), encoding="utf-8").read()
    except OSError:
        return None
    m = re.search(r"^%s:[A-Z]+=(.*)$" % re.escape(name), text, re.M)
    return m.group(1) if m else None


@pytest.fixture(scope="module")
def package(tmp_path_factory):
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
                "libcap2-bin", "init-system-helpers"):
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
    for path in ["/usr/sbin/qv-docdb-query", "/usr/bin/qv-inspect", HELPER,
                 "/usr/share/man/man8/qv-docdb-query.8.gz", "/usr/share/man/man1/qv-inspect.1.gz",
                 "/usr/share/bash-completion/completions/qv-docdb-query",
                 "/usr/share/bash-completion/completions/qv-inspect",
                 UNIT, *CONFFILES, f"{DOC}/README.md", f"{DOC}/copyright", f"{DOC}/changelog.gz",
                 "/usr/share/lintian/overrides/qv-docdb-query"]:
        assert path in files, path
    assert modes["/usr/sbin/qv-docdb-query"] == "-rwxr-xr-x"
    assert modes["/etc/quorvane/qv-docdb-query.env"] == "-rw-------"
    # Whatever the build's prefix: programs and data under /usr, configuration under /etc.
    assert not [f for f in files if f not in ("/", "/etc/", "/usr/")
                and not f.startswith(("/usr/", "/etc/"))]
    assert not [f for f in files if f.startswith(("/usr/local/", "/usr/etc/"))]
    # Nothing from the build tree or the tests leaks in, no uncompressed manual page.
    assert not [f for f in files if "/build/" in f or "/tests/" in f or f.endswith(".a")]
    assert not [f for f in files if "/man/" in f and re.search(r"\.[0-9]$", f)]


def gzip_header(path):
    """(name stored, modification time, best compression) of a gzip file's header."""
    head = open(path, "rb").read(10)
    assert head[:3] == b"\x1f\x8b\x08", path
    return bool(head[3] & 0x08), int.from_bytes(head[4:8], "little"), head[8] == 2


def test_documentation_as_debian_wants(package, tmp_path):
    root = tmp_path / "root"
    dpkg_deb("-x", package, str(root))
    # Compressed with -9n: best compression, no file name or time stamp (the same bytes
    # from every build).
    for path in ["usr/share/man/man8/qv-docdb-query.8.gz", "usr/share/man/man1/qv-inspect.1.gz",
                 DOC.lstrip("/") + "/changelog.gz"]:
        assert gzip_header(root / path) == (False, 0, True), path
    manual = gzip.open(root / "usr/share/man/man8/qv-docdb-query.8.gz", "rt").read()
    exits = re.findall(r"^\.B (\d+)$", manual.split(".SH EXIT STATUS")[1].split(".SH")[0], re.M)
    assert exits == ["0", "1", "2", "3", "4", "5", "6", "7", "9", "125"], exits

    # The changelog's latest entry is this package's version.
    version = re.search(r"^ Version: (.*)$", dpkg_deb("--info", package), re.M).group(1)
    top = gzip.open(root / DOC.lstrip("/") / "changelog.gz", "rt").readline()
    assert re.match(r"qv-docdb-query \(%s\) \S+; urgency=\w+$" % re.escape(version), top), top
    copyright = (root / DOC.lstrip("/") / "copyright").read_text()
    assert copyright.startswith(
        "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n")


def test_unpacked_unit_scripts_and_conffiles(package, tmp_path):
    root = tmp_path / "root"
    control = tmp_path / "control"
    dpkg_deb("-x", package, str(root))
    dpkg_deb("-e", package, str(control))

    conffiles = (control / "conffiles").read_text().split()
    assert conffiles == CONFFILES
    for script in ("postinst", "prerm", "postrm"):
        path = control / script
        assert os.access(path, os.X_OK), script
        assert subprocess.run(["sh", "-n", str(path)]).returncode == 0, script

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


def test_lintian_reports_no_error(package):
    if not shutil.which("lintian"):
        pytest.skip("lintian not installed")
    r = subprocess.run(["lintian", "--no-cfg", "--fail-on", "none", package],
                       capture_output=True, text=True, timeout=600)
    assert r.returncode == 0, r.stdout + r.stderr
    errors = [line for line in r.stdout.splitlines() if line.startswith("E:")]
    assert errors == [], r.stdout


def test_embedded_roots_exclude_local_additions(package, tmp_path):
    """The roots built into the agent are the ca-certificates package's, never the roots
    this build host added locally (which its own trust store also holds)."""
    def bodies(pem_text):
        return [re.sub(r"\s", "", b) for b in re.findall(
            r"-----BEGIN CERTIFICATE-----(.*?)-----END CERTIFICATE-----", pem_text, re.S)]

    local = [b for f in glob.glob("/usr/local/share/ca-certificates/**/*.crt", recursive=True)
             for b in bodies(open(f, encoding="ascii", errors="replace").read())]
    shipped = sorted(glob.glob("/usr/share/ca-certificates/mozilla/*.crt"))
    if not local or not shipped:
        pytest.skip("no local root certificate on this host, or no ca-certificates")
    dpkg_deb("-x", package, str(tmp_path))
    program = (tmp_path / "usr/sbin/qv-docdb-query").read_bytes().decode("latin-1")
    embedded = set(bodies(program))
    assert bodies(open(shipped[0], encoding="ascii").read())[0] in embedded
    assert not [b for b in local if b in embedded]


@pytest.mark.parametrize("prefix, sbin, etc", [
    ("/usr", "/usr/sbin", "/etc"),
    ("/usr/local", "/usr/local/sbin", "/usr/local/etc"),
    ("/opt/qv", "/opt/qv/sbin", "/etc/opt/qv"),
])
def test_install_paths_follow_install_prefix(tmp_path, prefix, sbin, etc):
    """`cmake --install --prefix` places the unit and the configuration for that prefix,
    and the unit starts the program installed there: nothing is fixed when the build is
    configured (the package relies on it to get /usr and /etc from any build)."""
    if not os.path.exists(os.path.join(BUILD, "cmake_install.cmake")):
        pytest.skip("no build tree")
    r = subprocess.run(["cmake", "--install", BUILD, "--prefix", prefix],
                       env={**os.environ, "DESTDIR": str(tmp_path)},
                       capture_output=True, text=True, timeout=300)
    assert r.returncode == 0, r.stdout + r.stderr
    root = str(tmp_path)
    unit = open(f"{root}{prefix}/lib/systemd/system/qv-docdb-query.service").read()
    assert re.search(r"^ExecStart=%s/qv-docdb-query " % re.escape(sbin), unit, re.M)
    assert f"EnvironmentFile=-{etc}/quorvane/qv-docdb-query.env" in unit
    assert os.access(f"{root}{sbin}/qv-docdb-query", os.X_OK)
    for path in (f"{etc}/quorvane/qv-docdb-query.conf", f"{etc}/quorvane/qv-docdb-query.env",
                 f"{etc}/logrotate.d/qv-docdb-query"):
        assert os.path.isfile(root + path), path
    assert oct(os.stat(f"{root}{etc}/quorvane/qv-docdb-query.env").st_mode & 0o777) == "0o600"


class CopyOnWriteRoot:
    """This host's root file system seen through an overlay in a private mount namespace:
    dpkg installs, upgrades and purges there (chroot), and the host is left untouched."""

    def __init__(self, base):
        self.merged = base / "merged"
        upper, work = base / "upper", base / "work"
        for d in (self.merged, upper, work):
            d.mkdir()
        (upper / "qv-debs").mkdir()
        self.debs = upper / "qv-debs"
        setup = (f"mount -t overlay overlay -o lowerdir=/,upperdir={upper},workdir={work} "
                 f"{self.merged} && mount --rbind /dev {self.merged}/dev && "
                 f"mount -t proc proc {self.merged}/proc && echo ready && exec sleep 900")
        self.holder = subprocess.Popen(["unshare", "--mount", "--propagation", "private",
                                        "sh", "-c", setup],
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        if self.holder.stdout.readline().strip() != "ready":
            self.holder.wait(timeout=30)
            pytest.skip("no overlay in a private mount namespace here: "
                        + self.holder.stderr.read().strip())

    def run(self, command, ok=True):
        r = subprocess.run(["nsenter", f"--mount=/proc/{self.holder.pid}/ns/mnt",
                            "chroot", str(self.merged), "sh", "-c", command],
                           env={"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL": "C",
                                "DEBIAN_FRONTEND": "noninteractive"},
                           stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=300)
        if ok:
            assert r.returncode == 0, f"{command}: {r.stdout}{r.stderr}"
        return r

    def out(self, command):
        return self.run(command).stdout.strip()

    def close(self):
        self.holder.kill()
        self.holder.wait(timeout=30)


@pytest.fixture
def host_copy(tmp_path):
    if os.geteuid() != 0:
        pytest.skip("needs root (a mount namespace)")
    for tool in ("unshare", "nsenter", "chroot", "dpkg", "adduser", "deb-systemd-helper",
                 "setcap", "getcap", "logrotate"):
        if not shutil.which(tool):
            pytest.skip(f"{tool} not installed")
    if subprocess.run(["dpkg-query", "-W", "qv-docdb-query"], capture_output=True).returncode == 0:
        pytest.skip("qv-docdb-query is installed on this host")
    root = CopyOnWriteRoot(tmp_path)
    yield root
    root.close()


def next_version(package, out):
    """The same package as a later version, to upgrade to."""
    tree = out / "tree"
    dpkg_deb("-R", package, str(tree))
    control = tree / "DEBIAN" / "control"
    text = control.read_text()
    version = re.search(r"^Version: (.*)$", text, re.M).group(1)
    control.write_text(text.replace(f"Version: {version}", f"Version: {version}+1"))
    later = out / "later.deb"
    dpkg_deb("--root-owner-group", "-Zgzip", "-z1", "-b", str(tree), str(later))  # quick to make
    return later


def test_install_interrupted_upgrade_remove_purge(package, host_copy, tmp_path):
    root = host_copy
    shutil.copy(package, root.debs / "qv.deb")
    shutil.copy(next_version(package, tmp_path), root.debs / "later.deb")
    user = "qv-docdb-query"
    helper_state = f"stat -c '%a %U:%G' {HELPER}"

    # Installation: the user and its state folder without a warning from adduser, the
    # helper's owner and mode as a statoverride, its capabilities.
    r = root.run("dpkg -i /qv-debs/qv.deb")
    assert "warning" not in (r.stdout + r.stderr).lower(), r.stdout + r.stderr
    passwd = root.out(f"getent passwd {user}").split(":")
    assert passwd[5:] == ["/var/lib/qv-docdb-query", "/usr/sbin/nologin"], passwd
    assert root.out("stat -c '%a %U:%G' /var/lib/qv-docdb-query") == f"750 {user}:{user}"
    assert root.out(helper_state) == f"750 root:{user}"
    assert root.out(f"dpkg-statoverride --list {HELPER}") == f"root {user} 750 {HELPER}"
    assert "cap_net_admin,cap_net_raw=eip" in root.out(f"getcap {HELPER}")

    # The logrotate rule rotates a log of the agent's user in the folder systemd makes for
    # it, and creates the new file for that user.
    root.run(f"install -d -m 0750 -o {user} -g {user} /var/log/quorvane && "
             f"echo line >/var/log/quorvane/qv-docdb-query_7.log && "
             f"chown {user}:{user} /var/log/quorvane/qv-docdb-query_7.log && "
             "logrotate -f -s /var/tmp/qv-logrotate.state /etc/logrotate.d/qv-docdb-query")
    assert root.out("cat /var/log/quorvane/qv-docdb-query_7.log.1") == "line"
    assert root.out("stat -c '%a %U:%G %s' /var/log/quorvane/qv-docdb-query_7.log") == \
        f"640 {user}:{user} 0"

    # An upgrade cut short after unpacking: dpkg itself gave the new helper its owner and
    # mode (never 0755 root:root); configuring again restores its capabilities.
    root.run("dpkg --unpack /qv-debs/later.deb")
    assert root.out(helper_state) == f"750 root:{user}"
    root.run("dpkg --configure -a")
    assert "cap_net_admin,cap_net_raw=eip" in root.out(f"getcap {HELPER}")

    # Remove keeps the user and the logs.
    root.run("dpkg -r qv-docdb-query")
    assert root.run(f"getent passwd {user}", ok=False).returncode == 0
    assert root.run("test -f /var/log/quorvane/qv-docdb-query_7.log.1", ok=False).returncode == 0

    # Purge: the user, its group, its state, its logs, the statoverride and the
    # configuration go; another agent's log in the shared folder stays, now in a folder
    # owned by root rather than by the freed uid.
    root.run("echo other >/var/log/quorvane/qv-aggregator.log")
    r = root.run("dpkg -P qv-docdb-query")
    assert "warning" not in (r.stdout + r.stderr).lower(), r.stdout + r.stderr
    for check in (f"getent passwd {user}", f"getent group {user}",
                  f"dpkg-statoverride --list {HELPER}", "test -e /var/lib/qv-docdb-query",
                  "test -e /etc/quorvane", "test -e /etc/logrotate.d/qv-docdb-query",
                  "ls /var/log/quorvane/qv-docdb-query_*"):
        assert root.run(check, ok=False).returncode != 0, check
    assert root.out("ls /var/log/quorvane") == "qv-aggregator.log"
    assert root.out("stat -c '%U:%G' /var/log/quorvane") == "root:root"

    # Alone in the folder, the agent's logs take the folder with them.
    root.run("rm /var/log/quorvane/qv-aggregator.log && dpkg -i /qv-debs/qv.deb && "
             f"chown {user}:{user} /var/log/quorvane && "
             f"echo x >/var/log/quorvane/qv-docdb-query_7.log && dpkg -P qv-docdb-query")
    assert root.run("test -e /var/log/quorvane", ok=False).returncode != 0
