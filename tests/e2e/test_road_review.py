"""The whole road of a request through the built binary, as users drive it:
curl and raw sockets on the Unix socket, a threaded HTTP/1.1 upstream on
loopback. Every answer is checked byte for byte (sha256 for large bodies),
and the proxy's open descriptors are counted before and after every
scenario: once the upstream has dropped its connections, the count must
come back to where it started.

Every wait is bounded; the load scenarios are bounded in count.
"""
import hashlib
import os
import random
import re
import socket
import subprocess
import threading
import time

import pytest

from forward_helpers import WAIT, poll

CURL = "/usr/bin/curl"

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


# ---------------------------------------------------------------- upstream

class Upstream:
    """A threaded keep-alive HTTP/1.1 server on 127.0.0.1. Paths:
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
    """

    def __init__(self):
        self.srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.srv.bind(("127.0.0.1", 0))
        self.srv.listen(512)
        self.srv.settimeout(0.2)
        self.port = self.srv.getsockname()[1]
        self.url = "http://127.0.0.1:%d" % self.port
        self.lock = threading.Lock()
        self.socks = set()
        self.stop = threading.Event()
        self.requests = 0
        self.errors = []
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def _accept(self):
        while not self.stop.is_set():
            try:
                c, _ = self.srv.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            c.settimeout(WAIT)
            # heads and bodies go in separate writes
            c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            with self.lock:
                self.socks.add(c)
            threading.Thread(target=self._serve, args=(c,), daemon=True).start()

    def drop_connections(self):
        """Closes every connection the proxy holds to this upstream, so that
        its idle pool empties."""
        with self.lock:
            socks = list(self.socks)
        for c in socks:
            try:
                c.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def close(self):
        self.stop.set()
        self.drop_connections()
        self.srv.close()
        self.thread.join(WAIT)

    @staticmethod
    def _fill(c, buf, need):
        while len(buf) < need:
            d = c.recv(1 << 20)
            if not d:
                raise EOFError
            buf += d

    def _line(self, c, buf):
        while True:
            i = buf.find(b"\r\n")
            if i >= 0:
                line = bytes(buf[:i])
                del buf[:i + 2]
                return line
            d = c.recv(1 << 20)
            if not d:
                raise EOFError
            buf += d

    def _read(self, c, buf):
        while True:
            i = buf.find(b"\r\n\r\n")
            if i >= 0:
                break
            d = c.recv(1 << 20)
            if not d:
                raise EOFError
            buf += d
        head = bytes(buf[:i + 4])
        del buf[:i + 4]
        lower = head.lower()
        body = bytearray()
        if b" /reject" in head.split(b"\r\n", 1)[0]:
            return head, b""  # answered without reading the body
        if b"\r\ntransfer-encoding: chunked" in lower:
            while True:
                size = int(self._line(c, buf).split(b";")[0], 16)
                if size == 0:
                    while self._line(c, buf):
                        pass
                    break
                self._fill(c, buf, size + 2)
                body += buf[:size]
                del buf[:size + 2]
        else:
            m = re.search(rb"\r\ncontent-length: *(\d+)", lower)
            if m:
                n = int(m.group(1))
                self._fill(c, buf, n)
                body = buf[:n]
                del buf[:n]
        return head, bytes(body)

    def _serve(self, c):
        buf = bytearray()
        try:
            while True:
                head, body = self._read(c, buf)
                with self.lock:
                    self.requests += 1
                if not self._answer(c, head, body):
                    return
        except (EOFError, OSError):
            return
        except Exception as e:  # a fault in the script itself must show
            self.errors.append(repr(e))
        finally:
            with self.lock:
                self.socks.discard(c)
            c.close()

    def _answer(self, c, head, body):
        line = head.split(b"\r\n", 1)[0].decode()
        method, target, _ = line.split(" ", 2)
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


@pytest.fixture
def road(start_udsgate, sock_dir):
    """(upstream, proxy, socket path, fd_check): fd_check() drops the
    upstream's connections and waits until the proxy's descriptor count is
    back at its count right after start-up."""
    up = Upstream()
    sock = os.path.join(sock_dir, "road.sock")
    proc = start_udsgate(sock, url=up.url, quiet=True)
    pid = proc.popen.pid

    def fds():
        try:
            return len(os.listdir("/proc/%d/fd" % pid))
        except OSError:
            return -1

    base = fds()

    def fd_check():
        def settled():
            up.drop_connections()
            return fds() == base
        ok = poll(settled, timeout=WAIT, step=0.05)
        assert ok, "descriptors: %d at start, %d now: %s" % (
            base, fds(), sorted(os.readlink("/proc/%d/fd/%s" % (pid, f))
                                for f in os.listdir("/proc/%d/fd" % pid)))
        assert proc.alive(), proc.stderr()

    yield up, proc, sock, fd_check
    up.close()
    assert not up.errors, up.errors


def curl(sock, *args, data=None, timeout=60):
    cmd = [CURL, "-sS", "--unix-socket", sock, "--max-time", str(timeout - 5)] + list(args)
    return subprocess.run(cmd, input=data, capture_output=True, timeout=timeout)


def recv_answer(s, buf, head_only=False):
    """One answer with Content-Length or chunked framing from socket s.
    Returns (status, headers dict lower-cased, body, rest)."""
    while b"\r\n\r\n" not in buf:
        d = s.recv(1 << 20)
        if not d:
            raise EOFError("closed before the head: %r" % bytes(buf))
        buf += d
    i = buf.index(b"\r\n\r\n")
    head = bytes(buf[:i]).decode("latin-1")
    del buf[:i + 4]
    lines = head.split("\r\n")
    status = int(lines[0].split(" ")[1])
    h = {}
    for ln in lines[1:]:
        k, _, v = ln.partition(":")
        h[k.strip().lower()] = v.strip()
    body = bytearray()
    if head_only or status in (204, 304):
        return status, h, bytes(body), buf
    if h.get("transfer-encoding") == "chunked":
        while True:
            while b"\r\n" not in buf:
                d = s.recv(1 << 20)
                if not d:
                    raise EOFError("closed inside chunks")
                buf += d
            j = buf.index(b"\r\n")
            size = int(bytes(buf[:j]).split(b";")[0], 16)
            del buf[:j + 2]
            if size == 0:
                while True:
                    while b"\r\n" not in buf:
                        d = s.recv(1 << 20)
                        if not d:
                            raise EOFError("closed in trailers")
                        buf += d
                    j = buf.index(b"\r\n")
                    tl = bytes(buf[:j])
                    del buf[:j + 2]
                    if not tl:
                        return status, h, bytes(body), buf
            while len(buf) < size + 2:
                d = s.recv(1 << 20)
                if not d:
                    raise EOFError("closed inside a chunk")
                buf += d
            body += buf[:size]
            del buf[:size + 2]
    n = int(h.get("content-length", "0"))
    while len(buf) < n:
        d = s.recv(1 << 20)
        if not d:
            raise EOFError("closed after %d of %d body bytes" % (len(buf), n))
        buf += d
    body = bytes(buf[:n])
    del buf[:n]
    return status, h, body, buf


def connect(sock, timeout=WAIT):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(timeout)
    s.connect(sock)
    return s


# ---------------------------------------------------------------- scenarios

# The largest body is far beyond every buffer (so nothing is held whole) but
# small enough that a sanitizer build on a busy or small machine still moves
# it within the 2 s body read time-out and the 3 s write time-out, which bound
# every exchange.
SIZES = [0, 1, 4096, 1 << 20, 16 << 20]


@pytest.mark.parametrize("size", SIZES)
def test_curl_get_head_post_put_bytes_exact(road, sock_dir, size):
    up, proc, sock, fd_check = road
    want = pattern(size, 3)
    r = curl(sock, "-o", "-", "http://x/blob/%d?seed=3" % size)
    assert r.returncode == 0, r.stderr
    assert sha(r.stdout) == sha(want)

    r = curl(sock, "-I", "http://x/blob/%d" % size)
    assert r.returncode == 0, r.stderr
    assert b"Content-Length: %d\r\n" % size in r.stdout

    src = os.path.join(sock_dir, "up.bin")
    with open(src, "wb") as f:
        f.write(want)
    # The whole exchange must end within the 3 s write time-out after the
    # head: the largest body travels one way only.
    path = "sha" if size > (1 << 20) else "echo"
    for method in ("POST", "PUT"):
        back = os.path.join(sock_dir, "back.bin")
        r = curl(sock, "-X", method, "--data-binary", "@" + src, "-D", "-", "-o", back,
                 "http://x/" + path)
        assert r.returncode == 0, r.stderr
        assert b"X-Len: %d\r\n" % size in r.stdout, r.stdout
        assert b"X-Sha256: " + sha(want).encode() in r.stdout
        with open(back, "rb") as f:
            assert sha(f.read()) == (sha(want) if path == "echo" else sha(b""))
    fd_check()


@pytest.mark.parametrize("size", SIZES)
def test_curl_chunked_upload_and_chunked_answer(road, size):
    up, proc, sock, fd_check = road
    want = pattern(size, 11)
    # -T - reads stdin: curl sends it chunked
    r = curl(sock, "-T", "-", "-D", "-", "-o", "/dev/null", "http://x/sha", data=want)
    assert r.returncode == 0, r.stderr
    assert b"X-Sha256: " + sha(want).encode() in r.stdout, r.stdout

    r = curl(sock, "-o", "-", "http://x/chunked/%d" % size)
    assert r.returncode == 0, r.stderr
    assert sha(r.stdout) == sha(pattern(size, 7))
    fd_check()


def test_pipelined_requests_answer_in_order(road):
    up, proc, sock, fd_check = road
    s = connect(sock)
    reqs = []
    want = []
    for i in range(30):
        if i % 3 == 0:
            body = pattern(i * 1000, i)
            reqs.append(b"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n"
                        % len(body) + body)
            want.append(body)
        elif i % 3 == 1:
            reqs.append(b"GET /blob/%d?seed=%d HTTP/1.1\r\nHost: x\r\n\r\n" % (i * 977, i))
            want.append(pattern(i * 977, i))
        else:
            reqs.append(b"GET /chunked/%d HTTP/1.1\r\nHost: x\r\n\r\n" % (i * 501))
            want.append(pattern(i * 501, 7))
    s.sendall(b"".join(reqs))
    buf = bytearray()
    for i, w in enumerate(want):
        status, h, body, buf = recv_answer(s, buf)
        assert status == 200 and body == w, "answer %d" % i
    s.close()
    fd_check()


def test_many_concurrent_clients_byte_exact(road):
    up, proc, sock, fd_check = road
    clients, per_client = 200, 50
    failures = []

    def client(k):
        try:
            s = connect(sock, timeout=30)
            buf = bytearray()
            for j in range(per_client):
                n = (k * 131 + j * 17) % 20000
                seed = k * 1000 + j
                if j % 5 == 4:
                    body = pattern(n, seed)
                    s.sendall(b"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n"
                              % n + body)
                    want = body
                else:
                    s.sendall(b"GET /blob/%d?seed=%d HTTP/1.1\r\nHost: x\r\n\r\n" % (n, seed))
                    want = pattern(n, seed)
                status, h, got, buf = recv_answer(s, buf)
                if status != 200 or got != want:
                    failures.append((k, j, status, len(got), n))
                    break
            s.close()
        except Exception as e:
            failures.append((k, repr(e)))

    threads = [threading.Thread(target=client, args=(k,)) for k in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    assert not any(t.is_alive() for t in threads), "clients still running"
    assert not failures, failures[:10]
    fd_check()


def test_clients_leaving_mid_answer(road):
    up, proc, sock, fd_check = road
    for i in range(40):
        s = connect(sock)
        path = b"/slow/8388608" if i % 2 else b"/blob/33554432"
        s.sendall(b"GET " + path + b" HTTP/1.1\r\nHost: x\r\n\r\n")
        got = 0
        while got < 100000 + i * 5000:
            d = s.recv(65536)
            assert d
            got += len(d)
        if i % 4 == 0:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
        s.close()
    # the proxy still serves
    r = curl(sock, "-o", "-", "http://x/blob/1000")
    assert sha(r.stdout) == sha(pattern(1000))
    fd_check()


@pytest.mark.parametrize("path", [b"/die/200000", b"/die/10", b"/diechunked"])
def test_upstream_dying_mid_body_cuts_the_client(road, path):
    """The client must see the connection end before the answer is complete,
    never a shorter answer presented as whole."""
    up, proc, sock, fd_check = road
    s = connect(sock)
    s.sendall(b"GET " + path + b" HTTP/1.1\r\nHost: x\r\n\r\n")
    buf = bytearray()
    with pytest.raises(EOFError):
        recv_answer(s, buf)
    s.close()
    assert poll(lambda: b"read error during body copy" in proc.stderr())
    fd_check()


def test_event_stream_flushed_at_once(road):
    up, proc, sock, fd_check = road
    s = connect(sock)
    t0 = time.monotonic()
    s.sendall(b"GET /sse HTTP/1.1\r\nHost: x\r\n\r\n")
    buf = b""
    while b"\r\n\r\n" not in buf:
        buf += s.recv(65536)
    t_head = time.monotonic() - t0
    while b"data: a" not in buf:
        buf += s.recv(65536)
    t_a = time.monotonic() - t0
    while b"data: b" not in buf:
        buf += s.recv(65536)
    t_b = time.monotonic() - t0
    assert t_head < 0.25, t_head          # the head before the first event
    assert 0.25 <= t_a < 0.55, t_a        # each event as soon as it is sent
    assert 0.55 <= t_b < 0.9, t_b
    s.close()
    fd_check()


def test_websocket_echo_with_early_frame(road, start_udsgate, sock_dir):
    """A real websockets server as upstream; the client's first frame goes
    in the same write as its upgrade request."""
    import asyncio
    import base64
    import struct
    websockets = pytest.importorskip("websockets")

    loop = asyncio.new_event_loop()
    ready = threading.Event()
    state = {}

    async def echo(ws, path=None):
        async for m in ws:
            await ws.send(m)

    def run():
        asyncio.set_event_loop(loop)

        async def main():
            state["stop"] = asyncio.Event()
            async with websockets.serve(echo, "127.0.0.1", 0, max_size=None) as srv:
                state["port"] = srv.sockets[0].getsockname()[1]
                ready.set()
                await state["stop"].wait()
        loop.run_until_complete(main())

    th = threading.Thread(target=run, daemon=True)
    th.start()
    assert ready.wait(WAIT)
    wsock = os.path.join(sock_dir, "ws.sock")
    proc = start_udsgate(wsock, url="http://127.0.0.1:%d" % state["port"], quiet=True)
    pid = proc.popen.pid
    base = len(os.listdir("/proc/%d/fd" % pid))
    try:
        # real client, many messages of assorted sizes
        async def client():
            async with websockets.unix_connect(wsock, "ws://x/chat", max_size=None) as ws:
                for n in (0, 1, 125, 126, 65535, 65536, 1 << 20, 5 << 20):
                    m = pattern(n, n)
                    await ws.send(m)
                    assert await asyncio.wait_for(ws.recv(), WAIT) == m
        asyncio.run(asyncio.wait_for(client(), 60))

        # raw client: upgrade request and first masked frame in one write
        s = connect(wsock)
        key = base64.b64encode(os.urandom(16))
        payload = b"early bird"
        mask = os.urandom(4)
        frame = bytes([0x82, 0x80 | len(payload)]) + mask + bytes(
            b ^ mask[i % 4] for i, b in enumerate(payload))
        s.sendall(b"GET /chat HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\n"
                  b"Connection: Upgrade\r\nSec-WebSocket-Key: " + key +
                  b"\r\nSec-WebSocket-Version: 13\r\n\r\n" + frame)
        buf = b""
        while b"\r\n\r\n" not in buf:
            d = s.recv(65536)
            assert d, buf
            buf += d
        head, _, rest = buf.partition(b"\r\n\r\n")
        assert head.startswith(b"HTTP/1.1 101 Switching Protocols\r\n"), head
        while len(rest) < 2 + len(payload):
            d = s.recv(65536)
            assert d
            rest += d
        assert rest[0] == 0x82 and rest[1] == len(payload) and rest[2:2 + len(payload)] == payload
        s.close()
        assert poll(lambda: len(os.listdir("/proc/%d/fd" % pid)) == base), \
            os.listdir("/proc/%d/fd" % pid)
    finally:
        loop.call_soon_threadsafe(state["stop"].set)
        th.join(WAIT)


class SwitchUpstream:
    """Answers every request with 101 (websocket) and then runs
    behave(conn, rest) on the raw connection; records what it reads."""

    def __init__(self, behave):
        self.behave = behave
        self.srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.srv.bind(("127.0.0.1", 0))
        self.srv.listen(64)
        self.srv.settimeout(0.2)
        self.url = "http://127.0.0.1:%d" % self.srv.getsockname()[1]
        self.closed = threading.Event()   # set when the proxy closed its side
        self.got = bytearray()
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def _accept(self):
        while not self.stop.is_set():
            try:
                c, _ = self.srv.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            c.settimeout(WAIT)
            threading.Thread(target=self._run, args=(c,), daemon=True).start()

    def _run(self, c):
        try:
            buf = b""
            while b"\r\n\r\n" not in buf:
                d = c.recv(65536)
                if not d:
                    return
                buf += d
            rest = buf[buf.index(b"\r\n\r\n") + 4:]
            c.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                      b"Connection: Upgrade\r\n\r\n")
            self.behave(self, c, rest)
        except OSError:
            pass
        finally:
            c.close()

    def read_until_closed(self, c, rest):
        self.got += rest
        while True:
            try:
                d = c.recv(65536)
            except OSError:
                break
            if not d:
                break
            self.got += d
        self.closed.set()

    def close(self):
        self.stop.set()
        self.srv.close()
        self.thread.join(WAIT)


UPGRADE = (b"GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")


def read_101(s):
    buf = b""
    while b"\r\n\r\n" not in buf:
        d = s.recv(65536)
        assert d, buf
        buf += d
    head, _, rest = buf.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 101 Switching Protocols\r\n"), head
    return rest


def fd_count(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


@pytest.mark.parametrize("ending", ["client_closes", "client_half_closes", "upstream_closes"])
def test_switch_relay_endings_leave_no_descriptor(start_udsgate, sock_dir, ending):
    def behave(up, c, rest):
        if ending == "upstream_closes":
            c.sendall(b"from upstream")
            time.sleep(0.2)
            c.shutdown(socket.SHUT_RDWR)
            return
        c.sendall(b"from upstream")
        up.read_until_closed(c, rest)

    up = SwitchUpstream(behave)
    sock = os.path.join(sock_dir, "sw.sock")
    proc = start_udsgate(sock, url=up.url, quiet=True)
    pid = proc.popen.pid
    base = fd_count(pid)
    try:
        for round_ in range(20):
            s = connect(sock)
            # early bytes behind the upgrade request, then more later
            s.sendall(UPGRADE + b"early|")
            rest = read_101(s)
            while b"from upstream" not in rest:
                d = s.recv(65536)
                assert d
                rest += d
            if ending == "upstream_closes":
                assert poll(lambda: s.recv(65536) == b"", timeout=WAIT)
            else:
                s.sendall(b"later|")
                if ending == "client_half_closes":
                    s.shutdown(socket.SHUT_WR)
                    # the relay ends: the proxy closes the client side too
                    s.settimeout(WAIT)
                    assert s.recv(65536) == b""
                s.close()
                assert up.closed.wait(WAIT), "upstream side still open"
                up.closed.clear()
        if ending != "upstream_closes":
            assert bytes(up.got).startswith(b"early|later|"), bytes(up.got)[:40]
        assert poll(lambda: fd_count(pid) == base), (base, fd_count(pid))
        assert b"proxy error" not in proc.stderr()
    finally:
        up.close()


def test_upload_cut_by_client_or_upstream(road):
    up, proc, sock, fd_check = road
    # client leaves halfway through a declared body, and through a chunked one
    for framing in (b"Content-Length: 1000000\r\n", b"Transfer-Encoding: chunked\r\n"):
        for _ in range(10):
            s = connect(sock)
            s.sendall(b"POST /echo HTTP/1.1\r\nHost: x\r\n" + framing + b"\r\n")
            part = pattern(300000)
            if b"chunked" in framing:
                part = b"%x\r\n" % len(part) + part + b"\r\n"
            s.sendall(part)
            s.close()
    # the upstream refuses mid-upload: it answers at once and closes
    r = curl(sock, "-o", "-", "http://x/blob/10")
    assert r.stdout == pattern(10)
    fd_check()


def test_garbage_and_mutated_requests_never_crash(road):
    up, proc, sock, fd_check = road
    rng = random.Random(7)
    seeds = [b"GET /blob/100 HTTP/1.1\r\nHost: x\r\n\r\n",
             b"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello",
             b"POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
             b"5\r\nhello\r\n0\r\nX-T: 1\r\n\r\n",
             UPGRADE]
    deadline = time.monotonic() + 10
    for i in range(600):
        if time.monotonic() > deadline:
            break
        m = bytearray(rng.choice(seeds))
        for _ in range(rng.randint(1, 6)):
            op = rng.randrange(4)
            pos = rng.randrange(len(m) + 1)
            if op == 0:
                m[pos:pos] = bytes(rng.getrandbits(8) for _ in range(rng.randint(1, 8)))
            elif op == 1 and len(m) > 1:
                del m[pos:pos + rng.randint(1, 8)]
            elif op == 2:
                m[pos:pos] = rng.choice([b"\r\n", b":", b" ", b"\x00", b"\n", b"0\r\n\r\n",
                                         b"Connection: close, Upgrade\r\n",
                                         b"Content-Length: 99999999999999999999\r\n"])
            else:
                m = m * 2
        s = connect(sock, timeout=2)
        try:
            s.sendall(bytes(m))
            if i % 3 == 0:
                s.shutdown(socket.SHUT_WR)
            s.settimeout(0.3)
            while s.recv(65536):
                pass
        except OSError:
            pass
        finally:
            s.close()
    assert proc.alive(), proc.stderr()
    r = curl(sock, "-o", "-", "http://x/blob/1000")
    assert r.stdout == pattern(1000)
    fd_check()


def test_random_pipelines_with_bodies_split_anywhere(road):
    """Pipelined mixes of bodyless, declared-length and chunked requests,
    written in pieces cut at random places: every answer matches."""
    up, proc, sock, fd_check = road
    rng = random.Random(99)
    deadline = time.monotonic() + 12
    for round_ in range(60):
        if time.monotonic() > deadline:
            break
        reqs, want = [], []
        for i in range(rng.randint(2, 25)):
            kind = rng.randrange(4)
            n = rng.choice([0, 1, 5, 700, 4095, 4096, 4097, 9000, 40000, 70000])
            seed = round_ * 100 + i
            if kind == 0:
                reqs.append(b"GET /blob/%d?seed=%d HTTP/1.1\r\nHost: x\r\n\r\n" % (n, seed))
                want.append(pattern(n, seed))
            elif kind == 1:
                body = pattern(n, seed)
                reqs.append(b"PUT /echo HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n"
                            % n + body)
                want.append(body)
            elif kind == 2:
                body = pattern(n, seed)
                chunks, k = [], 0
                while k < n:
                    m = rng.randint(1, 5000)
                    chunks.append(b"%x\r\n%s\r\n" % (len(body[k:k + m]), body[k:k + m]))
                    k += m
                reqs.append(b"POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                            + b"".join(chunks) + b"0\r\nX-T: v\r\n\r\n")
                want.append(body)
            else:
                reqs.append(b"HEAD /blob/%d HTTP/1.1\r\nHost: x\r\n\r\n" % n)
                want.append(None)
        stream = b"".join(reqs)
        s = connect(sock)
        cuts = sorted(rng.sample(range(1, len(stream)), min(len(stream) - 1, rng.randint(0, 6))))
        sender_err = []

        def send():
            try:
                last = 0
                for c in cuts + [len(stream)]:
                    s.sendall(stream[last:c])
                    last = c
                    time.sleep(rng.random() * 0.01)
            except OSError as e:
                sender_err.append(e)

        t = threading.Thread(target=send)
        t.start()
        buf = bytearray()
        for i, w in enumerate(want):
            status, h, body, buf = recv_answer(s, buf, head_only=w is None)
            assert status == 200, (round_, i, status)
            if w is not None:
                assert body == w, "round %d answer %d: %d bytes, want %d" % (
                    round_, i, len(body), len(w))
        t.join(WAIT)
        assert not sender_err
        s.close()
    fd_check()


def test_upstream_closing_kept_connections_unannounced(road):
    """An upstream that closes every kept connection right after answering:
    GETs that meet such a connection in the pool are still answered."""
    up, proc, sock, fd_check = road
    for i in range(40):
        r = curl(sock, "-o", "-", "http://x/blob/%d?seed=%d" % (100 + i, i))
        assert r.returncode == 0, r.stderr
        assert r.stdout == pattern(100 + i, i)
        up.drop_connections()
    fd_check()


def test_event_stream_client_leaving(road):
    up, proc, sock, fd_check = road
    for _ in range(10):
        s = connect(sock)
        s.sendall(b"GET /sse HTTP/1.1\r\nHost: x\r\n\r\n")
        buf = b""
        while b"\r\n\r\n" not in buf:
            buf += s.recv(65536)
        s.close()
    fd_check()


@pytest.mark.parametrize("path", ["/bad", "/hangup"])
def test_failed_exchanges_give_502_and_keep_the_client(road, path):
    up, proc, sock, fd_check = road
    s = connect(sock)
    buf = bytearray()
    for i in range(5):
        s.sendall(b"POST " + path.encode() + b" HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"
                  + b"GET /blob/7 HTTP/1.1\r\nHost: x\r\n\r\n")
        status, h, body, buf = recv_answer(s, buf)
        assert (status, body) == (502, b"")
        status, h, body, buf = recv_answer(s, buf)
        assert (status, body) == (200, pattern(7))
    s.close()
    assert poll(lambda: proc.stderr().count(b"http: proxy error: ") >= 5)
    fd_check()


@pytest.mark.parametrize("expect", [True, False])
def test_upstream_refusing_an_upload_early(road, sock_dir, expect):
    """The upstream answers 413 without reading a large upload: the client
    gets that answer, with or without waiting for 100 Continue."""
    up, proc, sock, fd_check = road
    src = os.path.join(sock_dir, "big.bin")
    with open(src, "wb") as f:
        f.write(pattern(8 << 20))
    args = ["-H", "Expect: 100-continue" if expect else "Expect:"]
    for _ in range(3):
        r = curl(sock, "--data-binary", "@" + src, "-o", "-", "-w", "%{http_code}",
                 *args, "http://x/reject", timeout=20)
        assert r.stdout.endswith(b"413"), (r.stdout[-100:], r.stderr)
        assert r.stdout.startswith(b"big!")
    fd_check()


def test_mixed_faults_do_not_disturb_other_clients(road):
    """Clients that leave mid-answer and upstream bodies that die, side by
    side with ordinary clients: every ordinary answer stays byte-exact."""
    up, proc, sock, fd_check = road
    failures = []

    def client(k):
        rng = random.Random(k)
        try:
            for j in range(20):
                op = rng.randrange(4)
                s = connect(sock, timeout=30)
                buf = bytearray()
                if op == 0:  # ordinary, two on one connection
                    for m in range(2):
                        n = rng.randrange(200000)
                        s.sendall(b"GET /blob/%d?seed=%d HTTP/1.1\r\nHost: x\r\n\r\n" % (n, j + m))
                        status, h, body, buf = recv_answer(s, buf)
                        if body != pattern(n, j + m):
                            failures.append((k, j, "ordinary", len(body), n))
                elif op == 1:  # leave mid-answer
                    s.sendall(b"GET /slow/4000000 HTTP/1.1\r\nHost: x\r\n\r\n")
                    s.recv(65536)
                elif op == 2:  # the upstream dies mid-body
                    s.sendall(b"GET /die/300000 HTTP/1.1\r\nHost: x\r\n\r\n")
                    try:
                        recv_answer(s, buf)
                        failures.append((k, j, "cut answer presented as complete"))
                    except EOFError:
                        pass
                else:  # an upload, echoed
                    body = pattern(rng.randrange(100000), k)
                    s.sendall(b"PUT /echo HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n"
                              % len(body) + body)
                    status, h, got, buf = recv_answer(s, buf)
                    if got != body:
                        failures.append((k, j, "echo", len(got), len(body)))
                s.close()
        except Exception as e:
            failures.append((k, repr(e)))

    threads = [threading.Thread(target=client, args=(k,)) for k in range(40)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    assert not any(t.is_alive() for t in threads)
    assert not failures, failures[:10]
    fd_check()


def test_switch_client_bytes_sent_before_the_101_in_later_writes(start_udsgate, sock_dir):
    """Bytes the client sends after its upgrade request but before the 101
    arrives (partly taken by the watch read, partly still in the socket)
    reach the upstream whole and in order."""
    def behave(up, c, rest):
        up.read_until_closed(c, rest)

    class Slow101(SwitchUpstream):
        def _run(self, c):
            time.sleep(0.3)  # the 101 comes late
            SwitchUpstream._run(self, c)

    up = Slow101(behave)
    sock = os.path.join(sock_dir, "sw2.sock")
    proc = start_udsgate(sock, url=up.url, quiet=True)
    try:
        for _ in range(5):
            s = connect(sock)
            s.sendall(UPGRADE)
            time.sleep(0.05)
            s.sendall(b"A")
            time.sleep(0.05)
            s.sendall(b"BCDEFG")
            read_101(s)
            s.sendall(b"|after")
            time.sleep(0.1)
            s.close()
            assert up.closed.wait(WAIT)
            up.closed.clear()
            assert bytes(up.got).endswith(b"ABCDEFG|after"), bytes(up.got)
            up.got.clear()
    finally:
        up.close()
