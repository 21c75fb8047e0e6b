"""The whole road of a request through the built binary, with real clients
(curl over the Unix socket, Python's http.client) and a scripted upstream
that records what reaches it byte for byte."""
import socket
import subprocess
import threading
import time

import pytest

from harness import (WAIT, ScriptedUpstream, UnixHTTPConnection, connect, curl, header_lines,
                     header_value, ok_answer, read_answer, read_head, serve_fixed)


@pytest.fixture
def upstream_ok():
    up = ScriptedUpstream(serve_fixed(lambda head, body: ok_answer(b"hello " + body)))
    yield up
    up.close()


def test_get_reaches_upstream_with_path_query_and_host(upstream_ok, gate_for):
    p = gate_for(upstream_ok.url)
    r = curl(p.sock, "-H", "Connection: keep-alive, X-Drop", "-H", "X-Drop: 1",
             "-H", "X-Keep: 2", "http://front.example/a/b%2fc?x=1")
    assert r.returncode == 0, r.stderr
    assert r.stdout == b"hello "
    head, _ = upstream_ok.requests[0]
    assert head.startswith(b"GET /a/b%2fc?x=1 HTTP/1.1\r\nHost: front.example\r\n")
    names = [n for n, _ in header_lines(head)]
    assert "Connection" not in names and "X-Drop" not in names
    assert header_value(head, "X-Keep") == "2"
    assert header_value(head, "User-Agent").startswith("curl/")
    # the client offered no compression, so the upstream client offers its own
    assert header_value(head, "Accept-Encoding") == "gzip"
    assert "X-Forwarded-For" not in names  # an unnamed peer has no host part


def test_streamed_chunked_upload(upstream_ok, gate_for):
    p = gate_for(upstream_ok.url)
    data = bytes(range(256)) * 1024  # 256 KiB through a pipe: sent chunked
    r = curl(p.sock, "-T", "-", "http://localhost/up", data=data)
    assert r.returncode == 0, r.stderr
    head, body = upstream_ok.requests[0]
    assert head.startswith(b"PUT /up HTTP/1.1\r\n")
    assert header_value(head, "Transfer-Encoding") == "chunked"
    assert header_value(head, "Content-Length") is None
    assert body == data
    assert r.stdout == b"hello " + data


def test_event_stream_reaches_client_event_by_event(gate_for):
    saw_first = threading.Event()

    def events(c, up):
        head, _ = read_head(c)
        up.record(head, b"")
        c.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                  b"Transfer-Encoding: chunked\r\n\r\n")
        c.sendall(b"9\r\ndata: 1\n\n\r\n")
        # the next event only once the client has the first one: nothing
        # may hold a small piece back (curl shows the head with the first
        # body bytes, so the head's own timing is left to component tests)
        saw_first.wait(WAIT)
        c.sendall(b"9\r\ndata: 2\n\n\r\n0\r\n\r\n")

    up = ScriptedUpstream(events)
    try:
        p = gate_for(up.url)
        proc = subprocess.Popen(
            ["curl", "-sS", "-N", "-i", "--max-time", str(int(WAIT)), "--unix-socket", p.sock,
             "http://localhost/events"],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        got = b""
        try:
            got = _read_until(proc.stdout, b"data: 1\n\n")
            assert got.startswith(b"HTTP/1.1 200 OK\r\n")
            assert b"Content-Type: text/event-stream\r\n" in got
            saw_first.set()
            rest, err = proc.communicate(timeout=WAIT + 5)
            got += rest
        finally:
            saw_first.set()
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        assert proc.returncode == 0, err
        assert got.endswith(b"data: 1\n\ndata: 2\n\n")
    finally:
        up.close()


def _read_until(stream, marker):
    """Reads from a pipe until marker has been seen (curl ends by --max-time
    at the latest, so this is bounded)."""
    import os
    got = b""
    while marker not in got:
        c = os.read(stream.fileno(), 65536)
        if not c:
            raise AssertionError("stream ended before %r; got %r" % (marker, got))
        got += c
    return got


def test_keep_alive_on_both_sides(upstream_ok, gate_for):
    p = gate_for(upstream_ok.url)
    conn = UnixHTTPConnection(p.sock)
    try:
        for i in range(3):
            conn.request("POST", "/n/%d" % i, body=b"x" * (i + 1),
                         headers={"Content-Type": "text/plain"})
            r = conn.getresponse()
            assert r.status == 200
            assert r.read() == b"hello " + b"x" * (i + 1)
            assert not r.will_close
            first_sock = conn.sock if i == 0 else first_sock
            assert conn.sock is first_sock  # the same client connection
    finally:
        conn.close()
    assert [h.split(b"\r\n")[0] for h, _ in upstream_ok.requests] == [
        b"POST /n/0 HTTP/1.1", b"POST /n/1 HTTP/1.1", b"POST /n/2 HTTP/1.1"]
    # the upstream connection went back to the pool and was used again
    assert upstream_ok.conns == 1


def test_upstream_down_gives_502_and_one_log_line(gate_for):
    # a port that nothing listens on: bind, note it, close
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    p = gate_for("http://127.0.0.1:%d" % port)
    conn = UnixHTTPConnection(p.sock)
    try:
        conn.request("GET", "/")
        r = conn.getresponse()
        assert r.status == 502
        assert r.read() == b""
    finally:
        conn.close()
    want = "http: proxy error: dial tcp 127.0.0.1:%d: connect: connection refused" % port
    assert p.wait_log(want), p.log()
    assert p.log().count("http: proxy error:") == 1


def test_hop_by_hop_answer_headers_never_reach_the_client(gate_for):
    ans = (b"HTTP/1.1 200 OK\r\nConnection: X-Bar\r\nX-Bar: 1\r\nKeep-Alive: timeout=5\r\n"
           b"Proxy-Connection: x\r\nUpgrade: y\r\nTe: trailers\r\nX-Stay: 1\r\n"
           b"Content-Length: 2\r\n\r\nok")
    up = ScriptedUpstream(serve_fixed(lambda h, b: ans))
    try:
        p = gate_for(up.url)
        s = p.connect()
        try:
            s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
            head, body, _ = read_answer(s)
        finally:
            s.close()
        names = {n for n, _ in header_lines(head)}
        assert body == b"ok"
        assert "X-Stay" in names
        for gone in ("Connection", "X-Bar", "Keep-Alive", "Proxy-Connection", "Upgrade", "Te"):
            assert gone not in names, head
    finally:
        up.close()


def test_upstream_cut_mid_body_aborts_client(gate_for):
    def cut(c, up):
        head, _ = read_head(c)
        up.record(head, b"")
        c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + b"a" * 5000)

    up = ScriptedUpstream(cut)
    try:
        p = gate_for(up.url)
        s = p.connect()
        try:
            s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
            got = b""
            while True:
                c = s.recv(65536)
                if not c:
                    break
                got += c
        finally:
            s.close()
        head, _, body = got.partition(b"\r\n\r\n")
        assert b"Content-Length: 100000" in head
        # the connection closed before the declared length; what was still in
        # the front server's small response buffer at the abort is dropped
        assert 0 < len(body) <= 5000
        assert p.wait_log("read error during body copy: unexpected EOF"), p.log()
    finally:
        up.close()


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
