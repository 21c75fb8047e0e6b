"""Shared pieces of the forwarding end-to-end tests: the proxy binary started
on a temporary Unix socket in front of a scripted upstream that records
exactly what reaches it, plus small HTTP helpers for both ends of the wire.

Every wait here is bounded; nothing sleeps to wait for a state.
"""
import http.client
import os
import socket
import threading
import time

import pytest

WAIT = 10.0  # upper bound for any single wait in these tests


def poll(cond, timeout=WAIT, step=0.01):
    """Polls cond() until it is true or the bound passes; returns its last value."""
    end = time.monotonic() + timeout
    while True:
        v = cond()
        if v or time.monotonic() > end:
            return v
        time.sleep(step)


# ---------------------------------------------------------------- upstream side

def read_head(sock, buf=b""):
    """Reads up to the end of a message head. Returns (head, rest) where head
    ends with the empty line, or (None, buf) when the peer closed first."""
    while b"\r\n\r\n" not in buf:
        chunk = sock.recv(65536)
        if not chunk:
            return None, buf
        buf += chunk
    i = buf.index(b"\r\n\r\n") + 4
    return buf[:i], buf[i:]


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
    while len(buf) < n:
        chunk = sock.recv(65536)
        if not chunk:
            raise EOFError("peer closed with %d of %d bytes" % (len(buf), n))
        buf += chunk
    return buf[:n], buf[n:]


def read_body(sock, head, rest):
    """Reads the request body the head frames (Content-Length or chunked).
    Returns (body, raw_body_bytes_on_wire, rest)."""
    te = header_value(head, "Transfer-Encoding")
    if te and te.lower() == "chunked":
        raw = b""
        body = b""
        buf = rest
        while True:
            while b"\r\n" not in buf:
                c = sock.recv(65536)
                if not c:
                    raise EOFError("eof in chunk size")
                buf += c
            line, _, buf = buf.partition(b"\r\n")
            raw += line + b"\r\n"
            size = int(line.split(b";")[0], 16)
            if size == 0:
                # trailer section up to the empty line
                while True:
                    while b"\r\n" not in buf:
                        c = sock.recv(65536)
                        if not c:
                            raise EOFError("eof in trailer")
                        buf += c
                    tl, _, buf = buf.partition(b"\r\n")
                    raw += tl + b"\r\n"
                    if not tl:
                        return body, raw, buf
            data, buf = recv_exact(sock, size + 2, buf)
            raw += data
            body += data[:-2]
    n = header_value(head, "Content-Length")
    if n:
        data, rest = recv_exact(sock, int(n), rest)
        return data, data, rest
    return b"", b"", rest


class ScriptedUpstream:
    """A TCP server on 127.0.0.1 with an ephemeral port. Each accepted
    connection runs handler(conn, upstream) on a thread of its own. Handlers
    record what they saw in `requests` (raw heads and bodies)."""

    def __init__(self, handler):
        self.handler = handler
        self.requests = []  # (head, body) per request, in arrival order
        self.lock = threading.Lock()
        self.conns = 0
        self.srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.srv.bind(("127.0.0.1", 0))
        self.srv.listen(64)
        self.srv.settimeout(0.2)
        self.port = self.srv.getsockname()[1]
        self.url = "http://127.0.0.1:%d" % self.port
        self._stop = threading.Event()
        self._socks = []
        self._threads = []
        t = threading.Thread(target=self._accept_loop, daemon=True)
        t.start()
        self._threads.append(t)

    def _accept_loop(self):
        while not self._stop.is_set():
            try:
                c, _ = self.srv.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            with self.lock:
                self.conns += 1
                self._socks.append(c)
            c.settimeout(WAIT)
            t = threading.Thread(target=self._run, args=(c,), daemon=True)
            t.start()
            self._threads.append(t)

    def _run(self, c):
        try:
            self.handler(c, self)
        except (OSError, EOFError):
            pass
        finally:
            try:
                c.close()
            except OSError:
                pass

    def record(self, head, body):
        with self.lock:
            self.requests.append((head, body))

    def close(self):
        self._stop.set()
        try:
            self.srv.close()
        except OSError:
            pass
        with self.lock:
            for c in self._socks:  # wakes handlers blocked in a read
                try:
                    c.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
        for t in self._threads:
            t.join(timeout=2)


def serve_fixed(answer_for):
    """A handler that reads requests in a keep-alive loop and answers each
    with the bytes answer_for(head, body) returns (None closes)."""

    def handler(c, up):
        buf = b""
        while True:
            head, buf = read_head(c, buf)
            if head is None:
                return
            body, _, buf = read_body(c, head, buf)
            up.record(head, body)
            ans = answer_for(head, body)
            if ans is None:
                return
            if callable(ans):
                ans(c)
            else:
                c.sendall(ans)

    return handler


def ok_answer(body=b"ok", extra=b""):
    return (b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n" % len(body)) + extra + b"\r\n" + body


# ---------------------------------------------------------------- proxy side

class Gate:
    """A running udsgate (the shared fixtures' process) on its socket."""

    def __init__(self, proc, sock):
        self.proc = proc
        self.sock = sock

    def connect(self, timeout=WAIT):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.settimeout(timeout)
        s.connect(self.sock)
        return s

    def log(self):
        return self.proc.stderr().decode("utf-8", "replace")

    def wait_log(self, text, timeout=WAIT):
        return poll(lambda: text in self.log(), timeout)


@pytest.fixture
def gate_for(start_udsgate, sock_dir):
    """gate_for(url) -> Gate: the binary on a fresh socket, forwarding to url."""
    n = [0]

    def make(url):
        n[0] += 1
        sock = os.path.join(sock_dir, "g%d.sock" % n[0])
        return Gate(start_udsgate(sock, url=url), sock)

    return make


class UnixHTTPConnection(http.client.HTTPConnection):
    """http.client over the proxy's Unix socket."""

    def __init__(self, path, timeout=WAIT):
        super().__init__("localhost", timeout=timeout)
        self.path = path
        self.sock_obj = None

    def connect(self):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.settimeout(self.timeout)
        s.connect(self.path)
        self.sock = s


def read_answer(sock, buf=b""):
    """Reads one answer head and its body (Content-Length, chunked or until
    close) from a client socket. Returns (head, body, rest)."""
    head, rest = read_head(sock, buf)
    if head is None:
        raise EOFError("connection closed before an answer head: %r" % rest)
    status = int(head.split(b" ", 2)[1])
    if status == 101 or status == 204 or status == 304 or 100 <= status < 200:
        return head, b"", rest
    te = header_value(head, "Transfer-Encoding")
    cl = header_value(head, "Content-Length")
    if (te and te.lower() == "chunked") or cl is not None:
        body, _, rest = read_body(sock, head, rest)
        return head, body, rest
    body = rest
    while True:
        c = sock.recv(65536)
        if not c:
            return head, body, b""
        body += c
