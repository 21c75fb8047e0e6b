"""Bodies through the built binary byte for byte, as users drive it: curl
and raw sockets on the Unix socket, the path-serving upstream (road) on
loopback. Every answer is checked exactly (sha256 for large bodies): GET,
HEAD, POST and PUT of assorted sizes, chunked both ways, pipelines cut at
random places and many concurrent clients. The proxy's descriptors are back
at their start-up count after every scenario.

Every wait is bounded; the load scenarios are bounded in count and time.
"""
import os
import random
import threading
import time

import pytest

from harness import WAIT, answer, connect, curl, pattern, sha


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
        status, h, body, _ = answer(s, buf)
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
                status, h, got, _ = answer(s, buf)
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
            status, h, body, _ = answer(s, buf, head_only=w is None)
            assert status == 200, (round_, i, status)
            if w is not None:
                assert body == w, "round %d answer %d: %d bytes, want %d" % (
                    round_, i, len(body), len(w))
        t.join(WAIT)
        assert not sender_err
        s.close()
    fd_check()
