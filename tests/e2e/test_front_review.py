"""The front server as the binary runs it: fixed answers byte for byte, the
built-in OPTIONS answer, HTTP/1.0 keep-alive through the proxy, and a
bounded burst of garbage that must leave the process serving with no
descriptor left behind."""
import os
import random
import re
import socket
import time

from conftest import ScriptedUpstream, connect_unix, poll

HDRS = b"\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
DATE = re.compile(rb"\r\nDate: [A-Z][a-z]{2}, \d{2} [A-Z][a-z]{2} \d{4} \d{2}:\d{2}:\d{2} GMT\r\n")


def read_all(s, bound=5.0):
    s.settimeout(bound)
    out = b""
    end = time.monotonic() + bound
    while time.monotonic() < end:
        try:
            chunk = s.recv(65536)
        except (socket.timeout, ConnectionResetError):
            break
        if not chunk:
            break
        out += chunk
    return out


def masked(b):
    return DATE.sub(b"\r\nDate: D\r\n", b)


def start(start_udsgate, sock_dir, up):
    sock = os.path.join(sock_dir, "s")
    return start_udsgate(sock, url=up.url), sock


def test_fixed_answers_and_options(start_udsgate, sock_dir):
    up = ScriptedUpstream()
    try:
        proc, sock = start(start_udsgate, sock_dir, up)
        cases = [
            (b"GET / HTTP/1.1\r\n\r\n",
             b"HTTP/1.1 400 Bad Request: missing required Host header" + HDRS
             + b"400 Bad Request: missing required Host header"),
            (b"GET / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n",
             b"HTTP/1.1 501 Not Implemented" + HDRS + b"Unsupported transfer encoding"),
            (b"GET / HTTP/1.1 x\r\nHost: a\r\n\r\n",
             b"HTTP/1.1 400 Bad Request" + HDRS + b"400 Bad Request"),
            (b"GET /a\x01 HTTP/1.1\r\nHost: a\r\n\r\n",
             b"HTTP/1.1 400 Bad Request" + HDRS + b"400 Bad Request"),
            (b"OPTIONS * HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
             b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: D\r\nConnection: close\r\n\r\n"),
            (b"POST / HTTP/1.1\r\nHost: a\r\nExpect: magic\r\nContent-Length: 0\r\n\r\n",
             b"HTTP/1.1 417 Expectation Failed\r\nConnection: close\r\nDate: D\r\n"
             b"Content-Length: 0\r\n\r\n"),
        ]
        for req, want in cases:
            s = connect_unix(sock)
            s.sendall(req)
            assert masked(read_all(s)) == want, req
            s.close()
        assert up.requests == []
        assert proc.stderr() == b""
    finally:
        up.close()


def test_http10_keep_alive_through_the_proxy(start_udsgate, sock_dir):
    up = ScriptedUpstream(lambda head, body:
                          b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Type: a/b\r\n\r\nok")
    try:
        _, sock = start(start_udsgate, sock_dir, up)
        s = connect_unix(sock)
        one = b"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"
        s.sendall(one + b"GET /2 HTTP/1.0\r\n\r\n")
        got = masked(read_all(s))
        first = (b"HTTP/1.0 200 OK\r\nContent-Length: 2\r\nContent-Type: a/b\r\nDate: D\r\n"
                 b"Connection: keep-alive\r\n\r\nok")
        second = b"HTTP/1.0 200 OK\r\nContent-Length: 2\r\nContent-Type: a/b\r\nDate: D\r\n\r\nok"
        assert got == first + second
        s.close()
    finally:
        up.close()


def fd_count(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def test_garbage_burst_leaves_nothing_behind(start_udsgate, sock_dir):
    up = ScriptedUpstream()
    try:
        proc, sock = start(start_udsgate, sock_dir, up)
        # One warm-up exchange so the upstream pool holds its connection.
        s = connect_unix(sock)
        s.sendall(b"GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n")
        assert read_all(s).startswith(b"HTTP/1.1 200 OK\r\n")
        s.close()
        base = poll(lambda: fd_count(proc.pid), 1.0)
        rnd = random.Random(7)
        starts = [b"GET / HTTP/1.1\r\nHost: a\r\n", b"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 9\r\n\r\n",
                  b"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n",
                  b"GET / HTTP/1.0\r\n", b"HEAD / HTTP/1.1\r\nHost: a\r\n\r\n", b""]
        alphabet = b"GET /HTP1.0\r\n:;, \t0123456789abcdefxX-\x00\x01\x7f\xff"
        deadline = time.monotonic() + 20
        for i in range(200):
            if time.monotonic() > deadline:
                break
            s = connect_unix(sock, timeout=2.0)
            data = rnd.choice(starts) + bytes(rnd.choice(alphabet) for _ in range(rnd.randrange(200)))
            try:
                s.sendall(data)
                if rnd.random() < 0.5:
                    s.shutdown(socket.SHUT_WR)
                    read_all(s, 0.5)
            except OSError:
                pass
            s.close()
        assert proc.alive()
        # Every connection ends by itself (refused, answered or timed out).
        assert poll(lambda: fd_count(proc.pid) <= base, 25.0), (fd_count(proc.pid), base)
        s = connect_unix(sock)
        s.sendall(b"GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n")
        assert read_all(s).startswith(b"HTTP/1.1 200 OK\r\n")
        s.close()
    finally:
        up.close()
