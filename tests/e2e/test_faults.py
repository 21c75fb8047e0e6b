"""Faults on either side of the proxy, through the built binary: upstreams
that reset, close, stall or talk garbage, clients that reset, close or
vanish, each followed by an ordinary request that must be answered, with
the proxy's open descriptors back at their start-up count within a bounded
poll. Where the proxy has something to say (a 502, a log line), it is
checked exactly.

Every wait is bounded; the load scenarios are bounded in count.
"""
import os
import random
import re
import socket
import struct
import threading
import time

import pytest

from harness import (UPGRADE, WAIT, _road_answer, answer, connect, curl, fd_count, fd_list, pattern,
                     poll, private_network, put, read_to_end, settled_fd_count, sha, take_body,
                     take_head)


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
        answer(s, buf)
    s.close()
    assert poll(lambda: b"read error during body copy" in proc.stderr())
    fd_check()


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


def test_uploads_to_a_silent_upstream_end_with_their_clients(scripted_gate):
    """An upstream that accepts uploads and never reads them: once the
    proxy's writes to it are blocked, nothing reads the clients any more.
    Clients that then close their connections still end their exchanges at
    once: the upstream connections are closed and the pipes released, the
    proxy's descriptors back at their start-up count within 1 s."""
    release = threading.Event()

    def silent(c, up):
        release.wait(WAIT)  # never reads

    up, proc, sock, fd_check = scripted_gate(silent)
    base = settled_fd_count(proc.pid)
    clients = []
    piece = b"u" * 65536
    for i in range(10):
        s = connect(sock)
        if i % 2:  # a declared length (spliced) and chunks (copied)
            s.sendall(b"POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000000\r\n\r\n")
        else:
            s.sendall(b"POST /upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3b9aca00\r\n")
        s.setblocking(False)
        clients.append(s)
        # Until the proxy has taken no byte for a while: its write to the
        # upstream is blocked (well within the body's read time-out).
        end, stalled = time.monotonic() + WAIT, None
        while time.monotonic() < end:
            try:
                s.send(piece)
                stalled = None
            except BlockingIOError:
                stalled = stalled or time.monotonic()
                if time.monotonic() - stalled > 0.2:
                    break
                time.sleep(0.005)
        else:
            pytest.fail("the proxy kept taking the upload")
    assert poll(lambda: up.conns == 10)
    assert fd_count(proc.pid) >= base + 20, fd_list(proc.pid)  # a client and an upstream socket each
    for s in clients:
        s.close()
    assert poll(lambda: fd_count(proc.pid) == base, timeout=1.0), fd_list(proc.pid)
    assert poll(lambda: proc.stderr().count(b"http: proxy error: context canceled") == 10), proc.stderr()
    release.set()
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
        status, h, body, _ = answer(s, buf)
        assert (status, body) == (502, b"")
        status, h, body, _ = answer(s, buf)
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
                        status, h, body, _ = answer(s, buf)
                        if body != pattern(n, j + m):
                            failures.append((k, j, "ordinary", len(body), n))
                elif op == 1:  # leave mid-answer
                    s.sendall(b"GET /slow/4000000 HTTP/1.1\r\nHost: x\r\n\r\n")
                    s.recv(65536)
                elif op == 2:  # the upstream dies mid-body
                    s.sendall(b"GET /die/300000 HTTP/1.1\r\nHost: x\r\n\r\n")
                    try:
                        answer(s, buf)
                        failures.append((k, j, "cut answer presented as complete"))
                    except EOFError:
                        pass
                else:  # an upload, echoed
                    body = pattern(rng.randrange(100000), k)
                    s.sendall(b"PUT /echo HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n"
                              % len(body) + body)
                    status, h, got, _ = answer(s, buf)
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


def test_dial_failing_inside_connect_leaks_no_descriptor(start_udsgate, sock_dir):
    """A dial that fails inside connect() itself, with nothing in progress:
    in a network namespace of its own the proxy has no route to any address
    (its loopback is down). Every request gets the 502 and its log line, and
    no socket of a failed dial stays open."""
    path = os.path.join(sock_dir, "unreach.sock")
    proc = start_udsgate(path, preexec_fn=private_network())  # the default upstream
    base = settled_fd_count(proc.pid)
    s = connect(path)
    buf = bytearray()
    for i in range(20):
        put(s, "GET", "/n/%d" % i)
        status, _, body, _ = answer(s, buf)
        assert (status, body) == (502, b"")
    s.close()
    line = b"http: proxy error: dial tcp 127.0.0.1:8080: connect: network is unreachable\n"
    assert poll(lambda: proc.stderr().count(line) == 20), proc.stderr()
    assert poll(lambda: fd_count(proc.pid) == base), "descriptors: %d at start, %d now: %s" % (
        base, fd_count(proc.pid), fd_list(proc.pid))
    assert proc.alive()


# ---------------------------------------------------------------- one fault, then an ordinary request

class Faults:
    """State the fault script shares with a test: `go` lets a script go on
    to its fault once the test has seen what comes before it; `ended` lists
    the paths whose connection the proxy closed by itself."""

    def __init__(self):
        self.go = threading.Event()
        self.lock = threading.Lock()
        self.ended = []

    def end(self, path):
        with self.lock:
            self.ended.append(path)

    def has_ended(self, path):
        with self.lock:
            return path in self.ended


def wait_closed(c):
    """Reads until the proxy closes (or resets) the connection; False when
    the bound passes first."""
    c.settimeout(WAIT)
    try:
        while c.recv(65536):
            pass
    except socket.timeout:
        return False
    except OSError:
        pass
    return True


def reset(c):
    """Closes with a reset instead of an orderly end."""
    c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    c.close()


# Upstream answers that are not HTTP, with the error each one must give.
GARBAGE = [
    (b"SSH-2.0-OpenSSH_9.2\r\n", 'malformed HTTP response "SSH-2.0-OpenSSH_9.2"'),
    (b"HTTP/1.1 20 OK\r\n\r\n", 'malformed HTTP status code "20"'),
    (b"HTTP/9.x 200 OK\r\n\r\n", 'malformed HTTP version "HTTP/9.x"'),
    (b"HTTP/1.1 200 OK\r\nContent-Length: zz\r\n\r\n", 'bad Content-Length "zz"'),
    (b"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\nxx",
     'unsupported transfer encoding: "gzip"'),
    (b"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n", "unexpected EOF"),
]


def fault_script(state):
    """Serves the fault paths below; every other path as road_script does."""

    def script(c, up):
        buf = bytearray()
        while True:
            head = take_head(c, buf)
            if head is None:
                return
            up.record(head, b"")
            line = head.split(b"\r\n", 1)[0].decode()
            method, target, _ = line.split(" ", 2)
            path = target.split("?")[0]
            if path == "/reset-mid-body":
                c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + pattern(5000))
                state.go.wait(WAIT)
                reset(c)
                return
            if path == "/close-mid-chunk":
                # more than the proxy's output buffer, so that some of it
                # reaches the client before the fault
                c.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                          + b"2000\r\n" + pattern(8192) + b"\r\n")
                state.go.wait(WAIT)
                c.sendall(b"a\r\nhal")
                c.shutdown(socket.SHUT_WR)
                wait_closed(c)
                return
            if path == "/stall-head":
                if wait_closed(c):
                    state.end(path)
                return
            if path == "/stall-body":
                c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + pattern(5000))
                if wait_closed(c):
                    state.end(path)
                return
            if path.startswith("/garbage/"):
                c.sendall(GARBAGE[int(path[9:])][0])
                c.shutdown(socket.SHUT_WR)
                wait_closed(c)
                return
            if path in ("/upload", "/switch-late"):
                # never answers: reads whatever comes until the proxy closes
                if wait_closed(c):
                    state.end(path)
                return
            if path == "/trickle":
                c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 100000000\r\n\r\n")
                if _send_until_refused(c, pattern(4096)):
                    state.end(path)
                return
            if path == "/switch":
                c.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                          b"Connection: Upgrade\r\n\r\n")
                if _send_until_refused(c, b"frame" * 800):
                    state.end(path)
                return
            body = take_body(c, head, buf)
            if not _road_answer(c, method, target, body):
                return

    return script


def _send_until_refused(c, piece):
    """Sends piece every few milliseconds until the proxy closes the
    connection; False when the bound passes first."""
    end = time.monotonic() + WAIT
    try:
        while time.monotonic() < end:
            c.sendall(piece)
            time.sleep(0.002)
    except socket.timeout:  # the proxy stopped reading but kept it open
        return False
    except OSError:
        return True
    return False


@pytest.fixture
def faulty(scripted_gate):
    """(state, proxy, socket path, then_ordinary) for the fault script."""
    state = Faults()
    up, proc, sock, fd_check = scripted_gate(fault_script(state), nodelay=True)

    def then_ordinary(s=None):
        """An ordinary request answers in full (on s when given, else on a
        new connection), then the descriptors come back to their start."""
        c = s or connect(sock)
        put(c, "GET", "/blob/3000?seed=5")
        a = answer(c, bytearray())
        assert (a.status, a.body) == (200, pattern(3000, 5))
        c.close()
        fd_check()

    return state, proc, sock, then_ordinary


def log_lines(proc):
    """The messages of the proxy's log lines, without the date and time."""
    return [ln[20:] for ln in proc.stderr().decode("utf-8", "replace").splitlines()]


def wait_lines(proc, pattern_, n=1):
    """Waits until n log lines match the pattern; returns all that match."""
    rx = re.compile(pattern_)
    poll(lambda: len([m for m in log_lines(proc) if rx.fullmatch(m)]) >= n)
    return [m for m in log_lines(proc) if rx.fullmatch(m)]


def test_upstream_reset_mid_body_cuts_the_client(faulty):
    state, proc, sock, then_ordinary = faulty
    s = connect(sock)
    put(s, "GET", "/reset-mid-body")
    got = bytearray()
    while len(got) < 5000 or b"\r\n\r\n" not in got:
        d = s.recv(65536)
        assert d, bytes(got)
        got += d
    assert got.startswith(b"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n")
    state.go.set()
    # the client sees its connection end before the declared length
    rest = read_to_end(s)
    head, _, body = bytes(got + rest).partition(b"\r\n\r\n")
    assert len(body) < 100000
    assert body == pattern(len(body))
    s.close()
    port = proc_port(proc)
    lines = wait_lines(proc, r".*read error during body copy: read tcp 127\.0\.0\.1:\d+"
                             r"->127\.0\.0\.1:%d: read: connection reset by peer" % port)
    assert len(lines) == 1, log_lines(proc)
    assert len(log_lines(proc)) == 1, log_lines(proc)
    then_ordinary()


def proc_port(proc):
    """The upstream port from the proxy's -url argument."""
    url = proc.popen.args[proc.popen.args.index("-url") + 1]
    return int(url.rsplit(":", 1)[1])


def test_upstream_close_mid_chunk_cuts_the_client(faulty):
    state, proc, sock, then_ordinary = faulty
    s = connect(sock)
    put(s, "GET", "/close-mid-chunk")
    got = bytearray()
    while b"\r\n\r\n" not in got or len(got) < 4096:
        d = s.recv(65536)
        assert d, bytes(got)
        got += d
    assert got.startswith(b"HTTP/1.1 200 OK\r\n")
    assert b"\r\nTransfer-Encoding: chunked\r\n" in got.split(b"\r\n\r\n")[0] + b"\r\n"
    state.go.set()
    got += read_to_end(s)
    # no last chunk: the client cannot take the cut answer for a whole one
    assert not got.endswith(b"0\r\n\r\n"), bytes(got)
    s.close()
    lines = wait_lines(proc, r".*read error during body copy: http: unexpected EOF reading trailer")
    assert len(lines) == 1 and len(log_lines(proc)) == 1, log_lines(proc)
    then_ordinary()


def test_upstream_stalling_before_its_head_until_the_client_leaves(faulty):
    """Nothing bounds the wait for an answer head but the client: once it
    leaves, the upstream connection is closed and the exchange logged as
    cancelled."""
    state, proc, sock, then_ordinary = faulty
    s = connect(sock)
    put(s, "GET", "/stall-head")
    s.settimeout(0.5)
    with pytest.raises(socket.timeout):
        s.recv(1)
    s.close()
    assert poll(lambda: state.has_ended("/stall-head")), "upstream connection still open"
    assert wait_lines(proc, r"http: proxy error: context canceled") == \
        ["http: proxy error: context canceled"], log_lines(proc)
    assert len(log_lines(proc)) == 1, log_lines(proc)
    then_ordinary()


def test_upstream_stalling_mid_body_until_the_client_leaves(faulty):
    state, proc, sock, then_ordinary = faulty
    s = connect(sock)
    put(s, "GET", "/stall-body")
    got = bytearray()
    while len(got) < 5000 or b"\r\n\r\n" not in got:
        d = s.recv(65536)
        assert d
        got += d
    # the answer stays unfinished and the connection open while it stalls
    s.settimeout(0.5)
    with pytest.raises(socket.timeout):
        s.recv(1)
    assert b"Content-Length: 100000\r\n" in got
    s.close()
    assert poll(lambda: state.has_ended("/stall-body")), "upstream connection still open"
    then_ordinary()
    # a cancelled body copy is not a read error: nothing is logged
    assert log_lines(proc) == []


@pytest.mark.parametrize("n", range(len(GARBAGE)), ids=[g[1] for g in GARBAGE])
def test_upstream_garbage_answer_gives_502_and_keeps_the_client(faulty, n):
    state, proc, sock, then_ordinary = faulty
    s = connect(sock)
    put(s, "GET", "/garbage/%d" % n)
    a = answer(s, bytearray())
    assert (a.status, a.body) == (502, b"")
    assert a.head.startswith(b"HTTP/1.1 502 Bad Gateway\r\n")
    assert a.headers["content-length"] == "0"
    # either form of the failure is allowed: with or without the client's
    # note that the connection broke
    text = re.escape(GARBAGE[n][1])
    lines = wait_lines(proc, r"http: proxy error: (.*HTTP/1\.x transport connection broken: )?"
                             + text)
    assert len(lines) == 1 and len(log_lines(proc)) == 1, log_lines(proc)
    then_ordinary(s)  # on the same client connection


@pytest.mark.parametrize("framing", ["length", "chunked"])
def test_client_reset_mid_upload(faulty, framing):
    state, proc, sock, then_ordinary = faulty
    s = connect(sock)
    part = pattern(300000)
    if framing == "chunked":
        s.sendall(b"POST /upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                  + b"%x\r\n" % len(part) + part + b"\r\n")
    else:
        s.sendall(b"POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n" + part)
    reset(s)
    assert poll(lambda: state.has_ended("/upload")), "upstream connection still open"
    # the upload broke off: the exchange fails with the body's own error, or
    # with the cancellation that the failed read raised first
    lines = wait_lines(proc, r"http: proxy error: (context canceled|.*connection reset by peer)")
    assert len(lines) == 1 and len(log_lines(proc)) == 1, log_lines(proc)
    then_ordinary()


@pytest.mark.parametrize("path", ["/trickle", "/stall-body"])
@pytest.mark.parametrize("leave", ["close", "reset"])
def test_client_leaving_mid_answer_closes_the_upstream_side(faulty, path, leave):
    """Whether the upstream still sends or has paused, a client that leaves
    mid-answer gets its upstream connection closed, not drained or reused,
    without a log line."""
    state, proc, sock, then_ordinary = faulty
    s = connect(sock)
    put(s, "GET", path)
    got = 0
    while got < 20000 if path == "/trickle" else got < 5000:
        d = s.recv(65536)
        assert d
        got += len(d)
    reset(s) if leave == "reset" else s.close()
    assert poll(lambda: state.has_ended(path)), "upstream connection still open"
    then_ordinary()
    assert log_lines(proc) == []


def test_client_vanishing_before_the_switch(faulty):
    """The client leaves while the upstream has not yet answered its upgrade
    request: the upstream connection is closed and the exchange logged as
    cancelled."""
    state, proc, sock, then_ordinary = faulty
    s = connect(sock)
    s.sendall(UPGRADE.replace(b"GET /ws ", b"GET /switch-late "))
    s.settimeout(0.3)
    with pytest.raises(socket.timeout):
        s.recv(1)
    reset(s)
    assert poll(lambda: state.has_ended("/switch-late")), "upstream connection still open"
    assert wait_lines(proc, r"http: proxy error: context canceled") == \
        ["http: proxy error: context canceled"], log_lines(proc)
    then_ordinary()


@pytest.mark.parametrize("leave", ["close", "reset"])
def test_client_vanishing_during_a_switch(faulty, leave):
    """The client leaves a switched connection while the upstream keeps
    sending: both sides are closed, nothing is logged."""
    state, proc, sock, then_ordinary = faulty
    s = connect(sock)
    s.sendall(UPGRADE.replace(b"GET /ws ", b"GET /switch "))
    got = bytearray()
    while b"frame" * 10 not in got:
        d = s.recv(65536)
        assert d
        got += d
    assert got.startswith(b"HTTP/1.1 101 Switching Protocols\r\n")
    reset(s) if leave == "reset" else s.close()
    assert poll(lambda: state.has_ended("/switch")), "upstream connection still open"
    then_ordinary()
    assert log_lines(proc) == []
