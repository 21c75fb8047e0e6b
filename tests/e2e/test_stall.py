"""-stall-timeout with the read and write time-outs off: uploads and downloads
take as long as they keep moving (here some seconds at 2 MB/s, beyond the
default deadlines), while a client or an upstream that stops is cut at the
limit with one log line; an upstream that sends no answer head gets the
client a 504. Protocol switches have no limit."""
import os
import socket
import threading
import time

import pytest

from conftest import LOG_PREFIX, WAIT, ScriptedUpstream, connect_unix, poll
from harness import read_head, read_body, serve_fixed, take_head, take_body, ok_answer
from test_access_log import FLUSH_BOUND, parsed_lines, read_until_closed

STALL = 0.5
RATE = 2 << 20          # bytes per second of the slow transfers
SIZE = 7 << 20          # 3.5 s at RATE: beyond the 2 s read and 3 s write time-outs
PIECE = 64 << 10


def paced(send, data):
    """Sends data at RATE in pieces, each on its schedule."""
    start = time.monotonic()
    for k in range(0, len(data), PIECE):
        delay = start + k / RATE - time.monotonic()
        if delay > 0:
            time.sleep(delay)
        send(data[k:k + PIECE])


def gate(start_udsgate, sock_dir, up, *more):
    log_path = os.path.join(sock_dir, "access.log")
    sock = os.path.join(sock_dir, "s.sock")
    proc = start_udsgate(sock, "-access-log", log_path, "-read-timeout", "0", "-write-timeout", "0",
                         "-stall-timeout", "%dms" % (STALL * 1000), *more, url=up.url, quiet=True)
    return proc, sock, log_path


def one_line(log_path):
    def lines():
        with open(log_path, "rb") as f:
            got = parsed_lines(f.read())
        return got or None
    got = poll(lines, timeout=FLUSH_BOUND + WAIT)
    assert got and len(got) == 1, got
    return got[0]


def message_lines(proc):
    """The messages of the standard log lines so far."""
    out = []
    for raw in proc.stderr().splitlines():
        m = LOG_PREFIX.match(raw + b"\n")
        assert m, raw
        out.append(raw[m.end():])
    return out


PAYLOAD = bytes(range(256)) * (SIZE // 256)


def test_slow_download_and_slow_upload_succeed(start_udsgate, sock_dir):
    def answer(head, body):
        if head.startswith(b"POST"):
            return ok_answer(b"%d" % len(body))
        return lambda c: (c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % SIZE),
                          paced(c.sendall, PAYLOAD))

    up = ScriptedUpstream(serve_fixed(answer))
    try:
        proc, sock, log_path = gate(start_udsgate, sock_dir, up)
        results = {}

        def download():
            c = connect_unix(sock)
            c.sendall(b"GET /down HTTP/1.1\r\nHost: a\r\n\r\n")
            head, rest = read_head(c)
            body, _, _ = read_body(c, head, rest)
            results["down"] = (head, body)
            c.close()

        def upload():
            c = connect_unix(sock)
            c.sendall(b"POST /up HTTP/1.1\r\nHost: a\r\nContent-Length: %d\r\n\r\n" % SIZE)
            paced(c.sendall, PAYLOAD)
            head, rest = read_head(c)
            body, _, _ = read_body(c, head, rest)
            results["up"] = (head, body)
            c.close()

        start = time.monotonic()
        threads = [threading.Thread(target=download), threading.Thread(target=upload)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        assert time.monotonic() - start > 3
        head, body = results["down"]
        assert head.startswith(b"HTTP/1.1 200 ") and body == PAYLOAD
        head, body = results["up"]
        assert head.startswith(b"HTTP/1.1 200 ") and body == b"%d" % SIZE
        assert up.requests[-1][1] == PAYLOAD or any(b == PAYLOAD for _, b in up.requests)
        assert message_lines(proc) == []
    finally:
        up.close()


def test_upstream_without_an_answer_head_gets_a_504(start_udsgate, sock_dir):
    release = threading.Event()

    def answer(head, body):
        release.wait(WAIT)
        return None

    up = ScriptedUpstream(serve_fixed(answer))
    try:
        proc, sock, log_path = gate(start_udsgate, sock_dir, up)
        c = connect_unix(sock)
        start = time.monotonic()
        c.sendall(b"GET /quiet HTTP/1.1\r\nHost: a\r\n\r\n")
        head, rest = read_head(c)
        waited = time.monotonic() - start
        c.close()
        assert head.startswith(b"HTTP/1.1 504 Gateway Timeout\r\n"), head
        assert STALL - 0.05 < waited < STALL + 2
        line = one_line(log_path)
        assert (line["status"], line["bytes"], line["end"]) == (b"504", b"0", b"stall-timeout")
        assert message_lines(proc) == [
            b"http: proxy error: udsgate upstream: timeout awaiting response headers"]
    finally:
        release.set()
        up.close()


def test_upstream_that_stops_inside_the_body_is_cut(start_udsgate, sock_dir):
    release = threading.Event()

    def answer(c):
        c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 20000\r\n\r\n" + b"x" * 10000)
        release.wait(WAIT)

    up = ScriptedUpstream(serve_fixed(lambda head, body: answer))
    try:
        proc, sock, log_path = gate(start_udsgate, sock_dir, up)
        c = connect_unix(sock)
        start = time.monotonic()
        c.sendall(b"GET /stops HTTP/1.1\r\nHost: a\r\n\r\n")
        got = read_until_closed(c)
        waited = time.monotonic() - start
        c.close()
        head, _, body = got.partition(b"\r\n\r\n")
        # What the buffers had sent by then, and no more.
        assert head.startswith(b"HTTP/1.1 200 ") and 0 < len(body) <= 10000 and body == b"x" * len(body)
        assert STALL - 0.05 < waited < STALL + 2
        line = one_line(log_path)
        assert (line["status"], line["end"]) == (b"200", b"stall-timeout")
        assert int(line["bytes"]) == len(body)
        [msg] = message_lines(proc)
        assert msg.startswith(b"udsgate forward: read error during body copy: read tcp 127.0.0.1:")
        assert msg.endswith(b"->127.0.0.1:%d: i/o timeout" % up.port)
    finally:
        release.set()
        up.close()


def test_client_that_stops_reading_is_cut(start_udsgate, sock_dir):
    up = ScriptedUpstream(serve_fixed(lambda head, body: ok_answer(PAYLOAD)))
    try:
        proc, sock, log_path = gate(start_udsgate, sock_dir, up)
        c = connect_unix(sock)
        c.sendall(b"GET /big HTTP/1.1\r\nHost: a\r\n\r\n")
        assert poll(lambda: b"http: stall timeout writing the answer" in proc.stderr())
        got = read_until_closed(c)
        c.close()
        head, _, body = got.partition(b"\r\n\r\n")
        assert head.startswith(b"HTTP/1.1 200 ") and 0 < len(body) < SIZE
        line = one_line(log_path)
        assert (line["status"], line["end"]) == (b"200", b"stall-timeout")
        assert int(line["bytes"]) == len(body)
        [msg] = message_lines(proc)
        assert msg.startswith(b"http: stall timeout writing the answer: write unix " + sock.encode())
        assert msg.endswith(b": i/o timeout")
    finally:
        up.close()


def test_request_body_that_pauses_is_a_body_read_failure(start_udsgate, sock_dir):
    up = ScriptedUpstream(serve_fixed(lambda head, body: ok_answer()))
    try:
        proc, sock, log_path = gate(start_udsgate, sock_dir, up)
        c = connect_unix(sock)
        c.sendall(b"POST /pause HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\nabc")
        got = read_until_closed(c)
        c.close()
        assert got.startswith(b"HTTP/1.1 502 ")
        line = one_line(log_path)
        assert (line["status"], line["end"]) == (b"502", b"stall-timeout")
        [msg] = message_lines(proc)
        assert msg.startswith(b"http: proxy error: ")
    finally:
        up.close()


def test_protocol_switch_has_no_stall_limit(start_udsgate, sock_dir):
    def switch(c):
        c.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: echo\r\nConnection: Upgrade\r\n\r\n")
        while True:
            d = c.recv(65536)
            if not d:
                return
            c.sendall(d)

    up = ScriptedUpstream(serve_fixed(lambda head, body: switch))
    try:
        proc, sock, log_path = gate(start_udsgate, sock_dir, up)
        c = connect_unix(sock)
        c.sendall(b"GET /ws HTTP/1.1\r\nHost: a\r\nUpgrade: echo\r\nConnection: Upgrade\r\n\r\n")
        head, rest = read_head(c)
        assert head.startswith(b"HTTP/1.1 101 ")
        for word in (b"one", b"two"):
            time.sleep(STALL * 2.5)  # both directions quiet for longer than the limit
            c.sendall(word)
            got = rest
            while len(got) < len(word):
                d = c.recv(100)
                assert d, "relay cut"
                got += d
            assert got == word
            rest = b""
        c.close()
        assert message_lines(proc) == []
    finally:
        up.close()
