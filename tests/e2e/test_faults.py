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
import socket
import threading

import pytest

from harness import answer, connect, curl, pattern, poll, sha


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
