"""Limits from the command line and from the environment: the time-out
options change when connections are cut (0: never), and a small descriptor
limit neither stops start-up nor serving."""
import os
import re
import resource
import socket
import time

import pytest

from conftest import BIN, WAIT, connect_unix, poll
from harness import ScriptedUpstream, ok_answer, serve_fixed

GET = b"GET / HTTP/1.1\r\nHost: x\r\n\r\n"


def read_answer(s):
    """Reads one answer with body "ok" (the scripted upstream's default)."""
    data = b""
    while not data.endswith(b"\r\n\r\nok"):
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
    return data


def closed_within(s, bound):
    """Whether the proxy closes s (without answering) within bound seconds."""
    s.settimeout(bound)
    start = time.monotonic()
    try:
        data = s.recv(65536)
    except socket.timeout:
        return False
    return data == b"" and time.monotonic() - start < bound


# ------------------------------------------------------------- time-outs

def test_short_header_timeout_cuts_a_slow_head(start_udsgate, sock_dir, upstream):
    path = os.path.join(sock_dir, "h.sock")
    start_udsgate(path, "-header-timeout", "300ms", url=upstream.url)
    s = connect_unix(path)
    s.sendall(b"GET / HTTP/1.1\r\n")
    # The default would keep it for 20 s.
    assert closed_within(s, 5.0)
    s.close()
    assert upstream.requests == []


def test_short_idle_timeout_closes_a_kept_connection(start_udsgate, sock_dir, upstream):
    path = os.path.join(sock_dir, "i.sock")
    start_udsgate(path, "-idle-timeout=200ms", url=upstream.url)
    s = connect_unix(path)
    s.sendall(GET)
    assert read_answer(s).startswith(b"HTTP/1.1 200 OK\r\n")
    assert closed_within(s, 5.0)  # the default would wait 30 s
    s.close()


# Zero turns a limit off; the longest duration is as good as none (and must
# not overflow into a deadline in the past).
@pytest.mark.parametrize("value", ["0", "2562047h"])
def test_limits_turned_off(start_udsgate, sock_dir, upstream, value):
    path = os.path.join(sock_dir, "z.sock")
    start_udsgate(path, "-header-timeout", value, "-idle-timeout", value, "-read-timeout", value,
                  "-write-timeout", value, url=upstream.url)
    s = connect_unix(path)
    # A head that takes its time, then a pause on the kept connection: with
    # the limit taken as a deadline of now, either would close the connection.
    s.sendall(b"GET / HTTP/1.1\r\n")
    time.sleep(0.3)
    s.sendall(b"Host: x\r\n\r\n")
    assert read_answer(s).startswith(b"HTTP/1.1 200 OK\r\n")
    time.sleep(0.3)
    s.sendall(b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n")
    time.sleep(0.3)
    s.sendall(b"hi")
    assert read_answer(s).startswith(b"HTTP/1.1 200 OK\r\n")
    s.close()
    assert [r[1] for r in upstream.requests] == [b"", b"hi"]


def test_write_timeout_counts_from_the_end_of_the_head(start_udsgate, sock_dir):
    """A head that takes longer than the write time-out to arrive, and an
    upstream that answers well within the write time-out after it: the
    client gets the answer."""

    def late_answer(c):
        time.sleep(0.3)  # the upstream's own slowness
        c.sendall(ok_answer())

    up = ScriptedUpstream(serve_fixed(lambda head, body: late_answer))
    try:
        path = os.path.join(sock_dir, "w.sock")
        start_udsgate(path, "-write-timeout", "1s", url=up.url)
        s = connect_unix(path)
        s.sendall(b"GET / HTTP/1.1\r\n")
        time.sleep(1.3)  # the head is still arriving when 1 s has passed
        s.sendall(b"Host: x\r\n\r\n")
        data = read_answer(s)
        s.close()
        assert data.startswith(b"HTTP/1.1 200 OK\r\n") and data.endswith(b"\r\n\r\nok"), data
        assert len(up.requests) == 1
    finally:
        up.close()


# ------------------------------------------------------------- descriptor limit

ACCEPT_EMFILE = re.compile(
    rb"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} http: Accept error: accept unix .*: accept4: "
    rb"too many open files; retrying in \d+m?s$", re.M)


def test_small_descriptor_limit(start_udsgate, sock_dir, upstream):
    path = os.path.join(sock_dir, "n.sock")
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    limit = 32

    def small_limit():
        resource.setrlimit(resource.RLIMIT_NOFILE, (limit, hard))

    p = start_udsgate(path, url=upstream.url, preexec_fn=small_limit)
    s = connect_unix(path)
    s.sendall(GET)
    assert read_answer(s).startswith(b"HTTP/1.1 200 OK\r\n"), p.stderr()
    s.close()

    # More connections than descriptors: the proxy backs off and keeps going.
    held = []
    try:
        for _ in range(limit + 8):
            held.append(connect_unix(path))
        assert poll(lambda: ACCEPT_EMFILE.search(p.stderr()) or not p.alive()), p.stderr()
        assert p.alive(), p.stderr()
    finally:
        for c in held:
            c.close()

    # Once they are gone it serves again (after at most the back-off delay).
    def served():
        try:
            c = connect_unix(path)
            c.sendall(GET)
            ok = read_answer(c).startswith(b"HTTP/1.1 200 OK\r\n")
            c.close()
            return ok
        except OSError:
            return False

    assert poll(served, step=0.05), p.stderr()
    assert p.alive()
    assert all(ACCEPT_EMFILE.match(line) for line in p.stderr().splitlines()), p.stderr()


def sanitized():
    with open(BIN, "rb") as f:
        return b"__asan_init" in f.read()


@pytest.mark.skipif(sanitized(), reason="the sanitizer runtime needs free descriptors of its own "
                    "to check objects, and reports false errors without them")
def test_descriptor_limit_too_small_to_start_is_one_fatal_line(run_udsgate, sock_dir):
    # 0, 1, 2 and hardly anything else: whichever step runs short, start-up
    # ends with one line and status 1, never an abort. (One worker's loop and
    # the listener fit in six: that limit starts and backs off on accepts.)
    path = os.path.join(sock_dir, "t.sock")
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    for limit in (4, 5):
        status, out, err = run_udsgate(
            ["-unix", path],
            preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (limit, hard)))
        assert status == 1 and out == b"", (limit, status, err)
        lines = err.splitlines()
        assert len(lines) == 1 and lines[0].endswith(b": too many open files"), (limit, err)
        if os.path.exists(path):
            os.unlink(path)
