"""The Debian package as an operator gets it: built by cpack from the build
tree under test, unpacked with dpkg-deb into a temporary root, and the
binary, manual page and units run or checked from there."""
import gzip
import os
import re
import shutil
import subprocess
import tempfile

import pytest

from conftest import BIN, HERE, WAIT, accepts, connect_unix, poll

BUILD_DIR = os.path.dirname(BIN)
SOURCE_DIR = os.path.abspath(os.path.join(HERE, "..", ".."))
UNITS = ["udsgate.socket", "udsgate.service", "udsgate@.service"]
STEP = 120  # bound of one packaging step


def run(argv, **kw):
    return subprocess.run(argv, capture_output=True, timeout=STEP, **kw)


def project_version():
    with open(os.path.join(SOURCE_DIR, "CMakeLists.txt")) as f:
        m = re.search(r"project\(udsgate\s+VERSION\s+([0-9.]+)", f.read())
    assert m, "no project version in CMakeLists.txt"
    return m.group(1)


@pytest.fixture(scope="module")
def package():
    """(path of the .deb, root it was unpacked into), built once."""
    config = os.path.join(BUILD_DIR, "CPackConfig.cmake")
    assert os.path.exists(config), "no %s: configure the build tree first" % config
    out = tempfile.mkdtemp(prefix="ug-pkg-", dir="/tmp")
    try:
        r = run(["cpack", "-G", "DEB", "--config", config, "-B", out])
        assert r.returncode == 0, r.stdout + r.stderr
        debs = [n for n in os.listdir(out) if n.endswith(".deb")]
        assert len(debs) == 1, os.listdir(out)
        deb = os.path.join(out, debs[0])
        root = os.path.join(out, "root")
        r = run(["dpkg-deb", "-x", deb, root])
        assert r.returncode == 0, r.stderr
        yield deb, root
    finally:
        shutil.rmtree(out, ignore_errors=True)


def field(deb, name):
    r = run(["dpkg-deb", "-f", deb, name])
    assert r.returncode == 0, r.stderr
    return r.stdout.decode().strip()


def test_package_metadata_and_contents(package):
    deb, root = package
    assert field(deb, "Package") == "udsgate"
    assert field(deb, "Version") == project_version()
    # Computed from the binary's libraries, not typed: every library it links.
    depends = field(deb, "Depends")
    for lib in ("libc6", "libstdc++6", "zlib1g", "libidn2-0"):
        assert re.search(r"(^|, )%s \(>= " % re.escape(lib), depends), depends
    assert re.search(r"(^|, )adduser($|, )", depends), depends  # postinst's fallback
    files = sorted(os.path.relpath(os.path.join(d, n), root)
                   for d, _, names in os.walk(root) for n in names)
    assert files == sorted(["usr/bin/udsgate", "usr/share/man/man1/udsgate.1.gz",
                            "usr/share/doc/udsgate/copyright", "usr/share/doc/udsgate/changelog.gz",
                            "usr/lib/sysusers.d/udsgate.conf", "etc/logrotate.d/udsgate"]
                           + ["usr/lib/systemd/system/" + u for u in UNITS])
    # a file under /etc that dpkg would overwrite on upgrade loses the
    # administrator's changes: every one is a conffile
    control = tempfile.mkdtemp(prefix="control-", dir=os.path.dirname(deb))
    r = run(["dpkg-deb", "-e", deb, control])
    assert r.returncode == 0, r.stderr
    with open(os.path.join(control, "conffiles")) as f:
        assert f.read().split() == ["/" + n for n in files if n.startswith("etc/")]
    r = run(["file", "-b", os.path.join(root, "usr/bin/udsgate")])
    assert r.stdout.startswith(b"ELF") and b"executable" in r.stdout, r.stdout
    assert os.access(os.path.join(root, "usr/bin/udsgate"), os.X_OK)


def test_unpacked_binary_runs_and_proxies(package, upstream, sock_dir):
    _, root = package
    binary = os.path.join(root, "usr/bin/udsgate")
    r = run([binary, "-help"])
    assert r.returncode == 2
    assert r.stdout == b""
    assert r.stderr.startswith(b"Usage of " + binary.encode() + b":\n  -")
    assert b"\n  -unix string\n    \tUnix socket to listen on\n" in r.stderr

    sock = os.path.join(sock_dir, "p.sock")
    err = open(os.path.join(sock_dir, "stderr"), "wb")
    proc = subprocess.Popen([binary, "-unix", sock, "-url", upstream.url],
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)
    try:
        poll(lambda: accepts(sock) or proc.poll() is not None)
        if proc.poll() is not None or not accepts(sock):
            with open(err.name, "rb") as f:
                pytest.fail("packaged udsgate did not serve: %r" % f.read())
        c = connect_unix(sock)
        c.sendall(b"GET /pkg HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        got = b""
        while True:
            chunk = c.recv(65536)
            if not chunk:
                break
            got += chunk
        c.close()
        assert got.startswith(b"HTTP/1.1 200 OK\r\n"), got
        assert got.endswith(b"\r\n\r\nok"), got
        assert upstream.requests[0][0].startswith(b"GET /pkg HTTP/1.1\r\n")
    finally:
        proc.kill()
        proc.wait(timeout=WAIT)
        err.close()


def test_unpacked_binary_version(package):
    _, root = package
    r = run([os.path.join(root, "usr/bin/udsgate"), "-version"])
    # A packaged binary without -version is a fault of the package, not a
    # reason to skip.
    assert (r.returncode, r.stdout, r.stderr) == (
        0, b"udsgate " + project_version().encode() + b"\n", b"")


def test_packaged_manual_page_is_clean(package):
    _, root = package
    page = os.path.join(root, "usr/share/man/man1/udsgate.1.gz")
    r = run(["mandoc", "-T", "lint", "-W", "all", page])
    assert (r.returncode, r.stdout, r.stderr) == (0, b"", b"")
    # the page of this source tree, compressed without name or time stamp
    with gzip.open(page) as f, open(os.path.join(SOURCE_DIR, "docs/udsgate.1"), "rb") as g:
        assert f.read() == g.read()
    with open(page, "rb") as f:
        head = f.read(10)
    assert head[4:8] == b"\0\0\0\0" and not head[3] & 0x08, head  # MTIME 0, no FNAME


def test_packaged_units_name_the_packaged_binary_and_verify(package):
    _, root = package
    unit_dir = os.path.join(root, "usr/lib/systemd/system")
    for u in UNITS:
        with open(os.path.join(unit_dir, u)) as f:
            text = f.read()
        if u.endswith(".service"):
            assert re.search(r"^ExecStart=/usr/bin/udsgate -unix ", text, re.M), text
    if shutil.which("systemd-analyze") is None:
        pytest.skip("no systemd-analyze")
    # verify wants the binary at the ExecStart path: point it at the
    # unpacked one. A unit setting it cannot parse is a message, not a status.
    d = tempfile.mkdtemp(prefix="ug-units-", dir="/tmp")
    try:
        for u in UNITS:
            with open(os.path.join(unit_dir, u)) as f:
                text = f.read().replace("/usr/bin/udsgate", os.path.join(root, "usr/bin/udsgate"))
            with open(os.path.join(d, u), "w") as f:
                f.write(text)
        r = run(["systemd-analyze", "verify", "--man=no", "udsgate.socket", "udsgate.service",
                 "udsgate@check.service"], cwd=d)
        assert (r.returncode, r.stdout, r.stderr) == (0, b"", b"")
    finally:
        shutil.rmtree(d, ignore_errors=True)


def test_install_lays_out_the_tree_under_any_prefix(sock_dir):
    """cmake --install with a prefix of its own and DESTDIR: the same files,
    and units whose ExecStart names the binary where it was installed."""
    dest = os.path.join(sock_dir, "dest")
    r = run(["cmake", "--install", BUILD_DIR, "--prefix", "/opt/ug"],
            env=dict(os.environ, DESTDIR=dest))
    assert r.returncode == 0, r.stdout + r.stderr
    root = os.path.join(dest, "opt/ug")
    for f in ["bin/udsgate", "share/man/man1/udsgate.1.gz", "lib/sysusers.d/udsgate.conf",
              "share/doc/udsgate/copyright", "share/doc/udsgate/changelog.gz"] + \
             ["lib/systemd/system/" + u for u in UNITS]:
        assert os.path.isfile(os.path.join(root, f)), f
    # under the prefix too (only the prefix /usr puts it into /etc)
    assert os.path.isfile(os.path.join(root, "etc/logrotate.d/udsgate"))
    assert not os.path.exists(os.path.join(dest, "etc"))
    for u in ("udsgate.service", "udsgate@.service"):
        with open(os.path.join(root, "lib/systemd/system", u)) as f:
            text = f.read()
        assert re.search(r"^ExecStart=/opt/ug/bin/udsgate -unix ", text, re.M), text
        assert "/usr/bin/udsgate" not in text


def test_socket_and_service_agree_on_the_path(package):
    _, root = package
    unit_dir = os.path.join(root, "usr/lib/systemd/system")
    with open(os.path.join(unit_dir, "udsgate.socket")) as f:
        socket_unit = f.read()
    with open(os.path.join(unit_dir, "udsgate.service")) as f:
        service = f.read()
    listen = re.findall(r"^ListenStream=(.*)$", socket_unit, re.M)
    assert len(listen) == 1  # udsgate takes exactly one inherited socket
    start = re.search(r"^ExecStart=\S+ -unix (\S+)", service, re.M)
    assert start and start.group(1) == listen[0]
    for key in ("SocketMode", "SocketUser", "SocketGroup"):
        assert re.search(r"^%s=\S+" % key, socket_unit, re.M), key
