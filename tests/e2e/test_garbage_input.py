"""Garbage and mutated requests against the built binary: bounded bursts of
malformed, truncated and doubled input must leave the process serving,
with no descriptor left behind.

Every wait is bounded; the bursts are bounded in count and time.
"""
import os
import random
import socket
import time

from harness import UPGRADE, ScriptedUpstream, connect, curl, fd_count, pattern, poll, read_to_end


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


def test_garbage_burst_leaves_nothing_behind(start_udsgate, sock_dir):
    up = ScriptedUpstream()
    try:
        sock = os.path.join(sock_dir, "s")
        proc = start_udsgate(sock, url=up.url)
        # One warm-up exchange so the upstream pool holds its connection.
        s = connect(sock)
        s.sendall(b"GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n")
        assert read_to_end(s, 5.0).startswith(b"HTTP/1.1 200 OK\r\n")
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
            s = connect(sock, timeout=2.0)
            data = rnd.choice(starts) + bytes(rnd.choice(alphabet) for _ in range(rnd.randrange(200)))
            try:
                s.sendall(data)
                if rnd.random() < 0.5:
                    s.shutdown(socket.SHUT_WR)
                    read_to_end(s, 0.5)
            except OSError:
                pass
            s.close()
        assert proc.alive()
        # Every connection ends by itself (refused, answered or timed out).
        assert poll(lambda: fd_count(proc.pid) <= base, 25.0), (fd_count(proc.pid), base)
        s = connect(sock)
        s.sendall(b"GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n")
        assert read_to_end(s, 5.0).startswith(b"HTTP/1.1 200 OK\r\n")
        s.close()
    finally:
        up.close()
