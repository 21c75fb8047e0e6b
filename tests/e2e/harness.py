"""Helpers shared by every end-to-end test file: bounded polling, the proxy's
descriptor count, both ends of the wire (write a request, read an answer,
read a head and its body), deterministic bodies, and the one scripted
upstream that every file builds its fake servers on.

Every wait here is bounded; nothing sleeps to wait for a state.
"""
import ctypes
import hashlib
import http.client
import os
import random
import socket
import subprocess
import threading
import time
from collections import namedtuple

WAIT = 10.0  # upper bound for any single wait
CURL = "/usr/bin/curl"


def poll(cond, timeout=WAIT, step=0.005):
    """Calls cond() until it returns something true or the bound passes;
    returns its last value."""
    end = time.monotonic() + timeout
    while True:
        v = cond()
        if v or time.monotonic() > end:
            return v
        time.sleep(step)


def fd_count(pid):
    """Descriptors the process holds now; -1 once it is gone."""
    try:
        return len(os.listdir("/proc/%d/fd" % pid))
    except OSError:
        return -1


def settled_fd_count(pid, quiet=0.2, timeout=WAIT):
    """The descriptor count once it has not changed for `quiet` seconds (at
    most `timeout` in all): a baseline for leak checks. Right after the
    listening socket appears the process may still be starting its workers,
    and what they open for a moment must not count as the baseline."""
    end = time.monotonic() + timeout
    last = fd_count(pid)
    since = time.monotonic()
    while time.monotonic() < end:
        time.sleep(0.02)
        n = fd_count(pid)
        if n != last:
            last, since = n, time.monotonic()
        elif time.monotonic() - since >= quiet:
            break
    return last


def fd_list(pid):
    """What the process's descriptors point at, for failure messages."""
    out = []
    try:
        for f in os.listdir("/proc/%d/fd" % pid):
            try:
                out.append(os.readlink("/proc/%d/fd/%s" % (pid, f)))
            except OSError:
                pass
    except OSError:
        pass
    return sorted(out)


# ---------------------------------------------------------------- bodies

# A pattern block of prime length, so bodies do not repeat on buffer edges.
_rng = random.Random(20261221)
BLOCK = bytes(_rng.getrandbits(8) for _ in range(65521))


def pattern(n, seed=0):
    """n deterministic bytes; seed shifts the start inside the block."""
    off = seed % len(BLOCK)
    reps = (off + n) // len(BLOCK) + 1
    return (BLOCK * reps)[off:off + n]


def sha(b):
    return hashlib.sha256(b).hexdigest()


# ---------------------------------------------------------------- reading

def _fill(sock, buf, cond, what):
    """Receives into the bytearray buf until cond(buf) holds."""
    while not cond(buf):
        d = sock.recv(1 << 20)
        if not d:
            raise EOFError("peer closed %s" % what)
        buf += d


def take_head(sock, buf):
    """Takes one message head, through its empty line, from the bytearray
    buf and the socket; None when the peer closed first."""
    try:
        _fill(sock, buf, lambda b: b"\r\n\r\n" in b, "before the end of a head")
    except EOFError:
        return None
    i = buf.index(b"\r\n\r\n") + 4
    head = bytes(buf[:i])
    del buf[:i]
    return head


def read_head(sock, buf=b""):
    """Reads up to the end of a message head. Returns (head, rest) where head
    ends with the empty line, or (None, buf) when the peer closed first."""
    buf = bytearray(buf)
    head = take_head(sock, buf)
    return head, bytes(buf)


def header_lines(head):
    """The header lines of a head as (name, value) pairs, in wire order."""
    out = []
    for line in head.split(b"\r\n")[1:]:
        if not line:
            continue
        name, _, value = line.partition(b":")
        out.append((name.decode("latin-1"), value.strip().decode("latin-1")))
    return out


def header_value(head, name):
    for n, v in header_lines(head):
        if n.lower() == name.lower():
            return v
    return None


def recv_exact(sock, n, buf=b""):
    buf = bytearray(buf)
    _fill(sock, buf, lambda b: len(b) >= n, "with %d of %d bytes" % (len(buf), n))
    return bytes(buf[:n]), bytes(buf[n:])


def _read_line(sock, buf, what):
    _fill(sock, buf, lambda b: b"\r\n" in b, what)
    i = buf.index(b"\r\n")
    line = bytes(buf[:i])
    del buf[:i + 2]
    return line


def take_body(sock, head, buf, raw=None):
    """The body the head frames (Content-Length or chunked), taken from the
    bytearray buf and the socket; what follows stays in buf. raw, a
    bytearray, collects the body's bytes as they were on the wire."""
    te = header_value(head, "Transfer-Encoding")
    if te and te.lower() == "chunked":
        body = bytearray()
        while True:
            line = _read_line(sock, buf, "inside a chunk size")
            if raw is not None:
                raw += line + b"\r\n"
            size = int(line.split(b";")[0], 16)
            if size == 0:
                while True:  # trailer section up to the empty line
                    tl = _read_line(sock, buf, "inside the trailers")
                    if raw is not None:
                        raw += tl + b"\r\n"
                    if not tl:
                        return bytes(body)
            _fill(sock, buf, lambda b: len(b) >= size + 2,
                  "inside a chunk of %d bytes" % size)
            if raw is not None:
                raw += buf[:size + 2]
            body += buf[:size]
            del buf[:size + 2]
    n = header_value(head, "Content-Length")
    if n:
        n = int(n)
        _fill(sock, buf, lambda b: len(b) >= n, "inside a body of %d bytes" % n)
        body = bytes(buf[:n])
        del buf[:n]
        if raw is not None:
            raw += body
        return body
    return b""


def read_body(sock, head, rest):
    """Reads the body the head frames (Content-Length or chunked).
    Returns (body, raw_body_bytes_on_wire, rest)."""
    buf = bytearray(rest)
    raw = bytearray()
    body = take_body(sock, head, buf, raw)
    return body, bytes(raw), bytes(buf)


# ---------------------------------------------------------------- client side

def connect(path, timeout=WAIT):
    """A client connection to the proxy's Unix socket ("@name": abstract)."""
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(timeout)
    s.connect("\0" + path[1:] if path.startswith("@") else path)
    return s


def request(method, target, body=None, headers=b"", chunked=False):
    """The bytes of one HTTP/1.1 request with Host x; a body is framed by
    Content-Length, or in one chunk when chunked is set."""
    head = b"%s %s HTTP/1.1\r\nHost: x\r\n" % (method.encode(), target.encode()) + headers
    if body is None:
        return head + b"\r\n"
    if chunked:
        return (head + b"Transfer-Encoding: chunked\r\n\r\n"
                + (b"%x\r\n%s\r\n" % (len(body), body) if body else b"") + b"0\r\n\r\n")
    return head + b"Content-Length: %d\r\n\r\n" % len(body) + body


def put(sock, method, target, body=None, headers=b"", chunked=False):
    """Writes one request (see request()) on a client connection."""
    sock.sendall(request(method, target, body, headers, chunked))


Answer = namedtuple("Answer", "status headers body head")


def answer(sock, buf, head_only=False):
    """Reads one answer framed by Content-Length or chunks from a client
    connection. buf, a bytearray, holds bytes already received and keeps
    whatever follows the answer. Returns Answer(status, headers with
    lower-case names, body, raw head). EOFError when the connection ends
    before the answer is complete."""
    _fill(sock, buf, lambda b: b"\r\n\r\n" in b, "before the head: %r" % bytes(buf[:200]))
    i = buf.index(b"\r\n\r\n") + 4
    head = bytes(buf[:i])
    del buf[:i]
    lines = head[:-4].decode("latin-1").split("\r\n")
    status = int(lines[0].split(" ")[1])
    h = {}
    for ln in lines[1:]:
        k, _, v = ln.partition(":")
        h[k.strip().lower()] = v.strip()
    if head_only or status in (204, 304) or 100 <= status < 200:
        return Answer(status, h, b"", head)
    return Answer(status, h, take_body(sock, head, buf), head)


def read_answer(sock, buf=b""):
    """Reads one answer head and its body (Content-Length, chunked or until
    close) from a client socket. Returns (head, body, rest)."""
    head, rest = read_head(sock, buf)
    if head is None:
        raise EOFError("connection closed before an answer head: %r" % rest)
    status = int(head.split(b" ", 2)[1])
    if status in (101, 204, 304) or 100 <= status < 200:
        return head, b"", rest
    te = header_value(head, "Transfer-Encoding")
    cl = header_value(head, "Content-Length")
    if (te and te.lower() == "chunked") or cl is not None:
        body, _, rest = read_body(sock, head, rest)
        return head, body, rest
    body = bytearray(rest)
    while True:
        c = sock.recv(65536)
        if not c:
            return head, bytes(body), b""
        body += c


def read_to_end(sock, bound=WAIT):
    """Everything the peer sends until it closes (or resets, or the bound
    passes)."""
    sock.settimeout(bound)
    out = bytearray()
    end = time.monotonic() + bound
    while time.monotonic() < end:
        try:
            d = sock.recv(65536)
        except (socket.timeout, ConnectionResetError):
            break
        if not d:
            break
        out += d
    return bytes(out)


def curl(sock, *args, data=None, timeout=60):
    """curl over the proxy's Unix socket; returns the CompletedProcess."""
    cmd = [CURL, "-sS", "--unix-socket", sock, "--max-time", str(int(timeout - 5))] + list(args)
    return subprocess.run(cmd, input=data, capture_output=True, timeout=timeout)


class UnixHTTPConnection(http.client.HTTPConnection):
    """http.client over the proxy's Unix socket."""

    def __init__(self, path, timeout=WAIT):
        super().__init__("localhost", timeout=timeout)
        self.path = path

    def connect(self):
        self.sock = connect(self.path, self.timeout)


# ---------------------------------------------------------------- upstream side

def serve_fixed(answer_for):
    """A connection script that reads requests in a keep-alive loop, records
    each, and answers it with answer_for(head, body): bytes to send, a
    callable that gets the connection, or None to close."""

    def script(c, up):
        buf = bytearray()
        while True:
            head = take_head(c, buf)
            if head is None:
                return
            body = take_body(c, head, buf)
            up.record(head, body)
            ans = answer_for(head, body)
            if ans is None:
                return
            if callable(ans):
                ans(c)
            else:
                c.sendall(ans)

    return script


def ok_answer(body=b"ok", extra=b""):
    return (b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n" % len(body)) + extra + b"\r\n" + body


def road_script(c, up):
    """A connection script that serves these paths on a kept connection:
      /blob/N[?seed=S]   N pattern bytes with Content-Length (HEAD: head only)
      /chunked/N         N pattern bytes in chunks of assorted sizes
      /echo              the request body back, with X-Len and X-Sha256
      /sha               only X-Len and X-Sha256 of the request body
      /bad               a malformed status line, then close
      /reject            413 before reading the body, then close
      /hangup            closes without answering
      /sse               an event stream: one event, a pause, another, end
      /die/N             declares N bytes, sends half of them, closes
      /diechunked        a few chunks, then closes without the last chunk
      /slow/N            N bytes in 64 KiB pieces with small pauses
      anything else      404 with an empty body
    Only the heads are recorded (bodies can be large)."""
    buf = bytearray()
    while True:
        head = take_head(c, buf)
        if head is None:
            return
        line = head.split(b"\r\n", 1)[0].decode()
        method, target, _ = line.split(" ", 2)
        # /reject answers without reading the body
        body = b"" if target.startswith("/reject") else take_body(c, head, buf)
        up.record(head, b"")
        if not _road_answer(c, method, target, body):
            return


def _road_answer(c, method, target, body):
    path, _, query = target.partition("?")
    seed = int(query[5:]) if query.startswith("seed=") else 0
    parts = path.split("/")
    kind = parts[1] if len(parts) > 1 else ""
    n = int(parts[2]) if len(parts) > 2 and parts[2].isdigit() else 0
    if kind == "blob":
        data = pattern(n, seed)
        c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nX-Sha256: %s\r\n\r\n"
                  % (n, sha(data).encode()))
        if method != "HEAD":
            c.sendall(data)
        return True
    if kind == "reject":
        c.sendall(b"HTTP/1.1 413 Request Entity Too Large\r\nContent-Length: 4\r\n"
                  b"Connection: close\r\n\r\nbig!")
        c.shutdown(socket.SHUT_WR)
        time.sleep(0.2)
        return False
    if kind == "bad":
        c.sendall(b"HTTP/1.1 2x0 Nope\r\n\r\n")
        return False
    if kind == "hangup":
        return False
    if kind == "sha":
        c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\nX-Len: %d\r\n"
                  b"X-Sha256: %s\r\n\r\n" % (len(body), sha(body).encode()))
        return True
    if kind == "echo":
        c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nX-Len: %d\r\n"
                  b"X-Sha256: %s\r\n\r\n" % (len(body), len(body), sha(body).encode()))
        if method != "HEAD":
            c.sendall(body)
        return True
    if kind == "chunked":
        data = pattern(n, 7)
        c.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")
        i, k = 0, 1
        while i < len(data):
            piece = data[i:i + k]
            c.sendall(b"%x\r\n%s\r\n" % (len(piece), piece))
            i += len(piece)
            k = k * 3 + 1 if k < 100000 else 1
        c.sendall(b"0\r\n\r\n")
        return True
    if kind == "sse":
        c.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                  b"Transfer-Encoding: chunked\r\n\r\n")
        time.sleep(0.3)
        c.sendall(b"9\r\ndata: a\n\n\r\n")
        time.sleep(0.3)
        c.sendall(b"9\r\ndata: b\n\n\r\n0\r\n\r\n")
        return True
    if kind == "die":
        c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % n + pattern(n // 2))
        return False
    if kind == "diechunked":
        c.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                  b"5\r\nhello\r\n5\r\nworld\r\n")
        return False
    if kind == "slow":
        data = pattern(n)
        c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % n)
        for i in range(0, n, 65536):
            c.sendall(data[i:i + 65536])
            time.sleep(0.005)
        return True
    c.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")
    return True


class ScriptedUpstream:
    """A TCP server on 127.0.0.1 with an ephemeral port. Each accepted
    connection runs script(conn, upstream) on a thread of its own; the
    default script answers every request with 200 and body "ok", on a kept
    connection. Scripts record what they saw in `requests` ((head, body) per
    request, in arrival order) through record(). An exception other than a
    connection error inside a script is kept in `errors`, so a fault in the
    script itself shows. With nodelay, every send leaves at once (heads and
    bodies in separate segments)."""

    def __init__(self, script=None, backlog=64, nodelay=False):
        self.script = script or serve_fixed(lambda head, body: ok_answer())
        self.nodelay = nodelay
        self.requests = []
        self.errors = []
        self.conns = 0  # connections accepted so far
        self.lock = threading.Lock()
        self.srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.srv.bind(("127.0.0.1", 0))
        self.srv.listen(backlog)
        self.srv.settimeout(0.2)
        self.port = self.srv.getsockname()[1]
        self.url = "http://127.0.0.1:%d" % self.port
        self._stop = threading.Event()
        self._open = set()
        self._threads = []
        t = threading.Thread(target=self._accept_loop, daemon=True)
        t.start()
        self._acceptor = t

    def _accept_loop(self):
        while not self._stop.is_set():
            try:
                c, _ = self.srv.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            c.settimeout(WAIT)
            if self.nodelay:
                c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            t = threading.Thread(target=self._run, args=(c,), daemon=True)
            with self.lock:
                self.conns += 1
                self._open.add(c)
                self._threads.append(t)
            t.start()

    def _run(self, c):
        try:
            self.script(c, self)
        except (OSError, EOFError):
            pass
        except Exception as e:  # a fault in the script itself must show
            with self.lock:
                self.errors.append(repr(e))
        finally:
            with self.lock:
                self._open.discard(c)
            try:
                c.close()
            except OSError:
                pass

    def record(self, head, body):
        with self.lock:
            self.requests.append((head, body))

    def open_connections(self):
        with self.lock:
            return len(self._open)

    def drop_connections(self):
        """Shuts down every connection still open, which also wakes scripts
        blocked in a read; the proxy's idle pool empties."""
        with self.lock:
            socks = list(self._open)
        for c in socks:
            try:
                c.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def close(self):
        self._stop.set()
        try:
            self.srv.close()
        except OSError:
            pass
        self.drop_connections()
        self._acceptor.join(WAIT)
        with self.lock:
            threads = list(self._threads)
        for t in threads:
            t.join(timeout=2)


# ---------------------------------------------------------------- proxy side

class Gate:
    """A running udsgate (the shared fixtures' process) on its socket."""

    def __init__(self, proc, sock):
        self.proc = proc
        self.sock = sock

    @property
    def pid(self):
        return self.proc.pid

    def connect(self, timeout=WAIT):
        return connect(self.sock, timeout)

    def log(self):
        return self.proc.stderr().decode("utf-8", "replace")

    def wait_log(self, text, timeout=WAIT):
        return poll(lambda: text in self.log(), timeout)

    def fds(self):
        return fd_count(self.proc.pid)


# A WebSocket upgrade request (the key of RFC 6455's example).
UPGRADE = (b"GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")


# ---------------------------------------------------------------- namespaces

_CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)


def private_network(somaxconn=None):
    """A preexec_fn that puts the child into a network namespace of its own
    (needs root): only a loopback interface, and that one down, so every
    TCP connect fails inside connect() itself. With somaxconn, the
    namespace's listen-queue cap is set to it first. Sockets bound at a
    file-system path are reached from any namespace."""

    def enter():
        if _libc.unshare(_CLONE_NEWNET) != 0:
            e = ctypes.get_errno()
            raise OSError(e, "unshare(CLONE_NEWNET): %s" % os.strerror(e))
        if somaxconn is not None:
            with open("/proc/sys/net/core/somaxconn", "w") as f:
                f.write("%d\n" % somaxconn)

    return enter
