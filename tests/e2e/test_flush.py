"""-flush-interval: answer bytes wait in udsgate's buffers at most that long
after they were read from the upstream, whatever the answer's type and
framing; the order of the bytes never changes. Without the option only
exact "text/event-stream" answers are flushed piece by piece."""
import os
import random
import threading
import time

import pytest

from conftest import WAIT, ScriptedUpstream, connect_unix
from harness import read_head, read_body, serve_fixed, pattern

INTERVAL = 0.1
# What a loaded machine may add to the interval (the suite runs its tests
# in parallel, sanitizer builds too); still well short of the gap, so a
# piece that waits for the next event is told from one flushed in time.
SLACK = 0.08
GAP = 0.3  # between the upstream's events: several intervals
EVENTS = [b"data: %d\n\n" % i for i in range(4)]


def event_upstream(head_fields, chunked):
    """Sends the head, then each event after a pause, noting when each
    left; the end comes after the last."""
    sent = []

    def answer(c):
        sent.append(time.monotonic())
        c.sendall(b"HTTP/1.1 200 OK\r\n" + head_fields
                  + (b"Transfer-Encoding: chunked\r\n" if chunked else b"") + b"\r\n")
        for e in EVENTS:
            time.sleep(GAP)
            sent.append(time.monotonic())
            c.sendall(b"%x\r\n%s\r\n" % (len(e), e) if chunked else e)
        time.sleep(GAP)
        c.sendall(b"0\r\n\r\n" if chunked else b"")
        if not chunked:
            c.shutdown(1)

    up = ScriptedUpstream(serve_fixed(lambda head, body: answer))
    return up, sent


def arrivals(sock):
    """(arrival of the head, arrivals of each event) as the client sees them."""
    c = connect_unix(sock)
    c.settimeout(WAIT)
    c.sendall(b"GET /events HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n")
    buf = b""
    head_at = None
    seen = []
    while len(seen) < len(EVENTS):
        d = c.recv(65536)
        if not d:
            break
        now = time.monotonic()
        buf += d
        if head_at is None and b"\r\n\r\n" in buf:
            head_at = now
        while len(seen) < len(EVENTS) and EVENTS[len(seen)] in buf:
            buf = buf[buf.index(EVENTS[len(seen)]) + len(EVENTS[len(seen)]):]
            seen.append(now)
    c.close()
    return head_at, seen


# (header fields of the answer, chunked from the upstream)
STREAMS = [
    (b"Content-Type: text/event-stream; charset=utf-8\r\n", False),
    (b"", True),  # no type, no length: chunks of unknown length
]


@pytest.mark.parametrize("fields,chunked", STREAMS)
def test_every_piece_arrives_within_the_interval(start_udsgate, sock_dir, fields, chunked):
    up, sent = event_upstream(fields, chunked)
    try:
        sock = os.path.join(sock_dir, "s.sock")
        start_udsgate(sock, "-flush-interval", "%dms" % (INTERVAL * 1000), url=up.url, quiet=True)
        head_at, seen = arrivals(sock)
        assert head_at is not None and len(seen) == len(EVENTS), seen
        late = [round(a - s, 3) for a, s in zip([head_at] + seen, sent)]
        assert all(d <= INTERVAL + SLACK for d in late), late
    finally:
        up.close()


def test_without_the_option_a_typed_event_stream_waits_in_the_buffer(start_udsgate, sock_dir):
    up, sent = event_upstream(STREAMS[0][0], False)
    try:
        sock = os.path.join(sock_dir, "s.sock")
        start_udsgate(sock, "-write-timeout", "0", url=up.url, quiet=True)
        head_at, seen = arrivals(sock)
        # Nothing before the answer ends: everything comes with its end.
        assert len(seen) == len(EVENTS) and seen[0] > sent[-1], (seen, sent)
    finally:
        up.close()


class FakeSock:
    """What a socket had delivered, for the harness's readers."""

    def __init__(self, data):
        self.data = data

    def recv(self, n):
        d, self.data = self.data[:n], self.data[n:]
        return d


@pytest.mark.parametrize("framing", [b"length", b"chunked"])
def test_flushes_never_reorder_bytes(start_udsgate, sock_dir, framing):
    # Pieces of every size with pauses about the interval, so flushes fall
    # between, inside and around writes of the copy loop.
    size = 3 << 20
    payload = pattern(size, 7)
    rng = random.Random(11)

    def answer(c):
        if framing == b"chunked":
            c.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")
        else:
            c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % size)
        k = 0
        while k < size:
            n = min(size - k, rng.choice([1, 7, 100, 2047, 2049, 4096, 40000, 100000]))
            piece = payload[k:k + n]
            c.sendall(b"%x\r\n%s\r\n" % (n, piece) if framing == b"chunked" else piece)
            k += n
            if rng.random() < 0.02:
                time.sleep(0.001 * rng.choice([1, 2, 3]))
        if framing == b"chunked":
            c.sendall(b"0\r\n\r\n")

    up = ScriptedUpstream(serve_fixed(lambda head, body: answer))
    try:
        sock = os.path.join(sock_dir, "s.sock")
        start_udsgate(sock, "-flush-interval", "1ms", "-write-timeout", "0", url=up.url, quiet=True)
        c = connect_unix(sock)
        c.sendall(b"GET /mixed HTTP/1.1\r\nHost: a\r\n\r\n")
        # A client that reads in bursts: writes wait for room while the
        # flushes come due.
        body = b""
        raw = b""
        while True:
            time.sleep(0.002)
            d = c.recv(16384)
            if not d:
                break
            raw += d
            if framing == b"length" and raw.count(b"\r\n\r\n") and len(raw.partition(b"\r\n\r\n")[2]) >= size:
                break
            if framing == b"chunked" and raw.endswith(b"\r\n0\r\n\r\n"):
                break
        head, _, rest = raw.partition(b"\r\n\r\n")
        head += b"\r\n\r\n"
        body, _, _ = read_body(FakeSock(rest), head, b"")
        c.close()
        assert head.startswith(b"HTTP/1.1 200 ")
        assert len(body) == size and body == payload
    finally:
        up.close()
