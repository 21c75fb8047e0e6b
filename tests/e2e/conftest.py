"""Fixtures shared by every end-to-end test file: the built binary started
with arguments on a temporary socket, the proxy in front of an upstream
(gate_for), and the scripted HTTP upstream of harness.py on an ephemeral
loopback port.

Every wait is bounded; processes started here are killed by PID at teardown.
"""
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile

import pytest

from harness import (WAIT, Gate, ScriptedUpstream, connect, fd_count, settled_fd_count,  # noqa: F401 (shared)
                     fd_list, poll, road_script)

HERE = os.path.dirname(os.path.abspath(__file__))
BIN = os.path.abspath(os.environ.get("UDSGATE_BIN")
                      or os.path.join(HERE, "..", "..", "build", "debug", "udsgate"))

# A report of ASan, TSan or UBSan in a sanitizer build of the binary.
SANITIZER_REPORT = re.compile(
    rb"^(==\d+==)?(ERROR|WARNING): \w*Sanitizer|^[^\n]*:\d+:\d+: runtime error: ", re.M)


def sanitizer_reports(procs):
    """Ends the processes and returns the sanitizer reports in their
    standard error (the whole text of each one that has any)."""
    out = []
    for p in procs:
        p.kill()
        text = p.stderr()
        if SANITIZER_REPORT.search(text):
            out.append(text.decode("utf-8", "replace"))
        p.cleanup()
    return out


# "2024/03/09 07:05:03 " at the start of every log line
LOG_PREFIX = re.compile(rb"^(\d{4})/(\d{2})/(\d{2}) (\d{2}):(\d{2}):(\d{2}) ")


connect_unix = connect  # the name test_startup.py uses


def accepts(path):
    """Whether a connection to the socket succeeds right now."""
    try:
        connect_unix(path, 1.0).close()
        return True
    except OSError:
        return False


def listening(path):
    """Whether a listening socket is bound to path, checked without
    connecting (so the proxy sees no connection)."""
    want = path if path.startswith("@") else os.path.abspath(path)
    try:
        with open("/proc/net/unix") as f:
            next(f)
            for line in f:
                fields = line.split()
                # Flags 00010000: accepting connections
                if len(fields) >= 8 and int(fields[3], 16) & 0x10000 and fields[7] == want:
                    return True
    except OSError:
        pass
    return False


class Proc:
    """A running udsgate. stderr goes to a file so it can be read at any time
    without the process ever blocking on a full pipe."""

    def __init__(self, args, env=None, cwd=None, preexec_fn=None, argv0=None, stderr_dir=None):
        fd, self.stderr_path = tempfile.mkstemp(prefix="ug-stderr-", dir=stderr_dir)
        os.close(fd)
        self._err = open(self.stderr_path, "wb")
        full_env = dict(os.environ)
        if env:
            for k, v in env.items():
                if v is None:
                    full_env.pop(k, None)
                else:
                    full_env[k] = v
        self.popen = subprocess.Popen(
            [argv0 or BIN] + list(args), executable=BIN, stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=self._err, env=full_env, cwd=cwd,
            preexec_fn=preexec_fn)
        self.pid = self.popen.pid

    def stderr(self):
        with open(self.stderr_path, "rb") as f:
            return f.read()

    def lines(self):
        return self.stderr().splitlines(keepends=True)

    def alive(self):
        return self.popen.poll() is None

    def wait(self, timeout=WAIT):
        """Waits for the exit; returns (status, stdout bytes, stderr bytes)."""
        out, _ = self.popen.communicate(timeout=timeout)
        return self.popen.returncode, out, self.stderr()

    def kill(self, sig=signal.SIGKILL):
        if self.alive():
            try:
                os.kill(self.pid, sig)
            except ProcessLookupError:
                pass
        try:
            self.popen.communicate(timeout=WAIT)
        except subprocess.TimeoutExpired:
            pass

    def cleanup(self):
        self.kill()
        self._err.close()
        try:
            os.unlink(self.stderr_path)
        except FileNotFoundError:
            pass


@pytest.fixture
def sock_dir():
    """A short temporary directory for socket files (socket paths are limited
    to 107 bytes, so pytest's long tmp_path is not used)."""
    d = tempfile.mkdtemp(prefix="ug-", dir="/tmp")
    yield d
    shutil.rmtree(d, ignore_errors=True)


@pytest.fixture
def run_udsgate(sock_dir):
    """Runs the binary to its exit: run(args, ...) -> (status, stdout, stderr)."""
    procs = []

    def run(args, timeout=WAIT, **kw):
        kw.setdefault("stderr_dir", sock_dir)
        p = Proc(args, **kw)
        procs.append(p)
        return p.wait(timeout)

    yield run
    reports = sanitizer_reports(procs)
    if reports:
        pytest.fail("sanitizer report in udsgate's standard error:\n" + "\n".join(reports))


@pytest.fixture
def start_udsgate(sock_dir):
    """Starts the binary and waits until its socket accepts:
    start(sock, *more_args, url=None, wait=True, **popen_kw) -> Proc runs
    "-unix sock [-url url] more_args"; start(argv=[...], wait_for=path) runs
    exactly argv and waits for path. quiet=True waits for the listening
    socket without connecting to it. Fails with the process's stderr when it
    exits instead of serving."""
    procs = []

    def start(sock=None, *args, url=None, argv=None, wait_for=None, wait=True, quiet=False,
              **kw):
        if argv is None:
            argv = ["-unix", sock]
            if url is not None:
                argv += ["-url", url]
            argv += list(args)
        target = wait_for or sock
        kw.setdefault("stderr_dir", sock_dir)
        p = Proc(argv, **kw)
        procs.append(p)
        if wait:
            if not target.startswith("@") and not os.path.isabs(target) and kw.get("cwd"):
                target = os.path.join(kw["cwd"], target)
            ready = (lambda: listening(target)) if quiet else (lambda: accepts(target))
            ok = poll(lambda: ready() or not p.alive())
            if not p.alive() or not ok:
                pytest.fail("udsgate did not start: status %s, stderr %r"
                            % (p.popen.poll(), p.stderr()))
        return p

    yield start
    reports = sanitizer_reports(procs)
    if reports:
        pytest.fail("sanitizer report in udsgate's standard error:\n" + "\n".join(reports))


@pytest.fixture
def upstream():
    """The scripted upstream with its default script: 200 "ok" to every
    request, connections kept."""
    u = ScriptedUpstream()
    yield u
    u.close()


@pytest.fixture
def gate_for(start_udsgate, sock_dir):
    """gate_for(url, *more_args) -> Gate: the binary on a fresh socket,
    forwarding to url. It is started quietly (no probe connection), so its
    descriptor count right after start is a baseline."""
    n = [0]

    def make(url, *args):
        n[0] += 1
        sock = os.path.join(sock_dir, "g%d.sock" % n[0])
        return Gate(start_udsgate(sock, *args, url=url, quiet=True), sock)

    return make


@pytest.fixture
def closed_port():
    """A loopback port with nothing listening (bound once, then released)."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


@pytest.fixture
def scripted_gate(start_udsgate, sock_dir):
    """scripted_gate(script, **upstream_kw) -> (upstream, proxy, socket path,
    fd_check): the binary in front of a ScriptedUpstream running script.
    fd_check() drops the upstream's connections and waits until the proxy's
    descriptor count is back at its count right after start-up, and checks
    that the proxy still runs. At teardown no script may have failed."""
    ups = []

    def make(script, **kw):
        up = ScriptedUpstream(script, **kw)
        ups.append(up)
        sock = os.path.join(sock_dir, "gate%d.sock" % len(ups))
        proc = start_udsgate(sock, url=up.url, quiet=True)
        base = settled_fd_count(proc.pid)
        base_list = fd_list(proc.pid)

        def fd_check():
            def settled():
                up.drop_connections()
                return fd_count(proc.pid) == base
            ok = poll(settled, timeout=WAIT, step=0.05)
            assert ok, "descriptors: %d at start, %d now: %s (at start: %s)" % (
                base, fd_count(proc.pid), fd_list(proc.pid), base_list)
            assert proc.alive(), proc.stderr()

        return up, proc, sock, fd_check

    yield make
    for up in ups:
        up.close()
    for up in ups:
        assert not up.errors, up.errors


@pytest.fixture
def road(scripted_gate):
    """(upstream, proxy, socket path, fd_check) for the path-serving upstream
    of harness.road_script (see scripted_gate)."""
    return scripted_gate(road_script, backlog=512, nodelay=True)
