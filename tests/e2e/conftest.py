"""Fixtures shared by every end-to-end test file: the built binary started
with arguments on a temporary socket, a scripted HTTP upstream on an
ephemeral loopback port, and bounded waits.

Every wait is bounded; processes started here are killed by PID at teardown.
"""
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
BIN = os.path.abspath(os.environ.get("UDSGATE_BIN")
                      or os.path.join(HERE, "..", "..", "build", "debug", "udsgate"))
WAIT = 10.0  # upper bound for any single wait

# "2024/03/09 07:05:03 " at the start of every log line
LOG_PREFIX = re.compile(rb"^(\d{4})/(\d{2})/(\d{2}) (\d{2}):(\d{2}):(\d{2}) ")


def poll(cond, timeout=WAIT, step=0.005):
    """Calls cond() until it returns something true or the bound passes;
    returns its last value."""
    end = time.monotonic() + timeout
    while True:
        v = cond()
        if v or time.monotonic() > end:
            return v
        time.sleep(step)


def unix_address(path):
    """The address for socket.connect: abstract names start with "@"."""
    return "\0" + path[1:] if path.startswith("@") else path


def connect_unix(path, timeout=WAIT):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(timeout)
    s.connect(unix_address(path))
    return s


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
    for p in procs:
        p.cleanup()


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
    for p in procs:
        p.cleanup()


class ScriptedUpstream:
    """A tiny HTTP/1.1 server on 127.0.0.1 with an ephemeral port. Every
    request (head bytes, body bytes) is recorded in .requests; the answer is
    handler(head, body) -> bytes to send (None closes the connection). The
    default answer is 200 with body "ok". Connections are kept alive."""

    def __init__(self, handler=None):
        self.handler = handler or (lambda head, body:
                                   b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")
        self.requests = []
        self.lock = threading.Lock()
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]
        self.url = "http://127.0.0.1:%d" % self.port
        self.conns = []
        self.stopped = False
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def _accept(self):
        while not self.stopped:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            c.settimeout(WAIT)
            with self.lock:
                self.conns.append(c)
            threading.Thread(target=self._serve, args=(c,), daemon=True).start()

    @staticmethod
    def _read_request(c, buf):
        while b"\r\n\r\n" not in buf:
            chunk = c.recv(65536)
            if not chunk:
                return None, None, buf
            buf += chunk
        i = buf.index(b"\r\n\r\n") + 4
        head, buf = buf[:i], buf[i:]
        lower = head.lower()
        body = b""
        m = re.search(rb"\r\ncontent-length:\s*(\d+)", lower)
        if b"\r\ntransfer-encoding: chunked" in lower:
            while True:
                while b"\r\n" not in buf:
                    chunk = c.recv(65536)
                    if not chunk:
                        return None, None, buf
                    buf += chunk
                line, buf = buf.split(b"\r\n", 1)
                size = int(line.split(b";")[0], 16)
                if size == 0:
                    while b"\r\n\r\n" not in b"\r\n" + buf:
                        chunk = c.recv(65536)
                        if not chunk:
                            return None, None, buf
                        buf += chunk
                    end = (b"\r\n" + buf).index(b"\r\n\r\n") + 2
                    buf = buf[end:]
                    break
                while len(buf) < size + 2:
                    chunk = c.recv(65536)
                    if not chunk:
                        return None, None, buf
                    buf += chunk
                body += buf[:size]
                buf = buf[size + 2:]
        elif m:
            n = int(m.group(1))
            while len(buf) < n:
                chunk = c.recv(65536)
                if not chunk:
                    return None, None, buf
                buf += chunk
            body, buf = buf[:n], buf[n:]
        return head, body, buf

    def _serve(self, c):
        buf = b""
        try:
            while True:
                head, body, buf = self._read_request(c, buf)
                if head is None:
                    return
                with self.lock:
                    self.requests.append((head, body))
                answer = self.handler(head, body)
                if answer is None:
                    return
                c.sendall(answer)
        except OSError:
            return
        finally:
            c.close()

    def close(self):
        self.stopped = True
        self.sock.close()
        with self.lock:
            for c in self.conns:
                try:
                    c.close()
                except OSError:
                    pass


@pytest.fixture
def upstream():
    u = ScriptedUpstream()
    yield u
    u.close()


@pytest.fixture
def closed_port():
    """A loopback port with nothing listening (bound once, then released)."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port
