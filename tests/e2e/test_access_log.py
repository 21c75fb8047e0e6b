"""The access log as an operator reads it: with -access-log FILE every
finished request (answered, refused, failed at the upstream, or cut by the
client) leaves one line in the combined log format with its duration, within
about a second; "-" writes the lines to standard output; a log that cannot be
opened ends start-up."""
import datetime
import os
import re
import select
import socket
import threading
import time

import pytest

from conftest import LOG_PREFIX, WAIT, ScriptedUpstream, connect_unix, poll

# host ident authuser [date] "request" status bytes "referer" "agent" duration
LINE = re.compile(
    rb'^(?P<host>\S+) - - \[(?P<date>\d\d/[A-Z][a-z]{2}/\d{4}:\d\d:\d\d:\d\d [+-]\d{4})\] '
    rb'"(?P<request>[^"]*)" (?P<status>\d{3}) (?P<bytes>\d+) '
    rb'"(?P<referer>[^"]*)" "(?P<agent>[^"]*)" (?P<duration>\d+\.\d{3})$')

# Lines are written at least once a second; this leaves room for a loaded machine.
FLUSH_BOUND = 3.0


def parsed_lines(data):
    out = []
    for raw in data.splitlines():
        m = LINE.match(raw)
        assert m, raw
        out.append(m.groupdict())
    return out


def line_for(lines, request):
    found = [l for l in lines if l["request"] == request]
    return found[0] if len(found) == 1 else None


def exchange(sock_path, request, bind=None):
    """Sends one request the server answers and then closes on (Connection:
    close, or a refusal); returns (head, body) of what came until the close."""
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(WAIT)
    if bind:
        s.bind(bind)
    s.connect(sock_path)
    try:
        s.sendall(request)
        got = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            got += chunk
        head, _, body = got.partition(b"\r\n\r\n")
        return head, body
    finally:
        s.close()


@pytest.fixture
def answering_upstream():
    """/ok answers "hello", /drop closes without an answer, /slow answers
    only once the test lets it (or after the bound)."""
    release = threading.Event()

    def handler(head, body):
        target = head.split(b" ", 2)[1]
        if target.startswith(b"/drop"):
            return None
        if target.startswith(b"/slow"):
            release.wait(WAIT)
        payload = b"" if head.startswith(b"HEAD ") else b"hello"
        return b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n" + payload

    up = ScriptedUpstream(handler)
    up.release = release
    yield up
    release.set()
    up.close()


def test_lines_for_answered_refused_failed_and_cut_requests(answering_upstream, start_udsgate,
                                                            sock_dir):
    log_path = os.path.join(sock_dir, "access.log")
    with open(log_path, "wb") as f:
        f.write(b"earlier line\n")  # appended to, never truncated
    sock = os.path.join(sock_dir, "s.sock")
    proc = start_udsgate(sock, "-access-log", log_path, url=answering_upstream.url, quiet=True)

    before = time.time()
    head, body = exchange(sock, b"GET /ok?x=1 HTTP/1.1\r\nHost: a\r\nReferer: http://r.example/p\r\n"
                                b"User-Agent: tool \"x\" \xc3\xa9\r\nConnection: close\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 200 ") and body == b"hello"
    head, body = exchange(sock, b"HEAD /ok HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 200 ") and body == b""
    head, body = exchange(sock, b"NONSENSE\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 400 ") and body == b"400 Bad Request"
    head, body = exchange(sock, b"GET /drop HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 502 ")
    # A client bound to a name shows it; unnamed peers show "-".
    peer = os.path.join(sock_dir, "peer.sock")
    exchange(sock, b"GET /named HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", bind=peer)
    # A client that leaves while its request waits for the upstream.
    c = connect_unix(sock)
    c.sendall(b"GET /slow HTTP/1.1\r\nHost: a\r\n\r\n")
    assert poll(lambda: any(h.startswith(b"GET /slow ") for h, _ in answering_upstream.requests))
    c.close()

    def have_all():
        with open(log_path, "rb") as f:
            data = f.read()
        assert data.startswith(b"earlier line\n")
        lines = parsed_lines(data[len(b"earlier line\n"):])
        return lines if len(lines) >= 6 else None

    lines = poll(have_all, timeout=FLUSH_BOUND)
    assert lines, open(log_path, "rb").read()
    assert len(lines) == 6
    # Lines from every worker, in the order the requests finished.
    assert [l["request"] for l in lines] == [
        b"GET /ok?x=1 HTTP/1.1", b"HEAD /ok HTTP/1.1", b"-", b"GET /drop HTTP/1.1",
        b"GET /named HTTP/1.1", b"GET /slow HTTP/1.1"]

    get = line_for(lines, b"GET /ok?x=1 HTTP/1.1")
    assert get and get["host"] == b"-" and get["status"] == b"200" and get["bytes"] == b"5"
    assert get["referer"] == b"http://r.example/p"
    assert get["agent"] == rb"tool \x22x\x22 \xC3\xA9"
    # A local date with its offset from UTC, naming the moment of the request.
    moment = datetime.datetime.strptime(get["date"].decode(), "%d/%b/%Y:%H:%M:%S %z").timestamp()
    assert before - 1 <= moment <= time.time()

    head_line = line_for(lines, b"HEAD /ok HTTP/1.1")
    assert head_line and head_line["status"] == b"200" and head_line["bytes"] == b"0"
    refused = line_for(lines, b"-")
    assert refused and refused["status"] == b"400" and refused["bytes"] == b"15"
    assert refused["referer"] == b"-" and refused["agent"] == b"-"
    failed = line_for(lines, b"GET /drop HTTP/1.1")
    assert failed and failed["status"] == b"502" and failed["bytes"] == b"0"
    named = line_for(lines, b"GET /named HTTP/1.1")
    assert named and named["host"] == peer.encode()
    cut = line_for(lines, b"GET /slow HTTP/1.1")
    assert cut and cut["bytes"] == b"0"
    for l in lines:
        assert float(l["duration"]) < WAIT

    # The proxy error line still goes to standard error, the access lines never do.
    assert b"http: proxy error" in proc.stderr()
    assert b"/ok?x=1" not in proc.stderr()


def test_dash_writes_the_lines_to_standard_output(upstream, start_udsgate, sock_dir):
    sock = os.path.join(sock_dir, "s.sock")
    proc = start_udsgate(sock, "-access-log", "-", url=upstream.url, quiet=True)
    exchange(sock, b"GET /to-stdout HTTP/1.1\r\nHost: a\r\nUser-Agent: t/1\r\nConnection: close\r\n\r\n")
    out = proc.popen.stdout
    got = b""
    end = time.monotonic() + FLUSH_BOUND
    while b"\n" not in got and time.monotonic() < end:
        ready, _, _ = select.select([out], [], [], max(0.0, end - time.monotonic()))
        if ready:
            chunk = os.read(out.fileno(), 65536)
            if not chunk:
                break
            got += chunk
    lines = parsed_lines(got)
    assert len(lines) == 1
    assert lines[0]["request"] == b"GET /to-stdout HTTP/1.1"
    assert lines[0]["status"] == b"200" and lines[0]["bytes"] == b"2" and lines[0]["agent"] == b"t/1"


def test_log_that_cannot_be_opened_ends_start_up(run_udsgate, sock_dir):
    sock = os.path.join(sock_dir, "s.sock")
    missing = os.path.join(sock_dir, "no-such-dir", "access.log")
    status, out, err = run_udsgate(["-unix", sock, "-access-log", missing])
    assert status == 1
    m = LOG_PREFIX.match(err)
    assert m, err
    assert err[m.end():] == b"access log: open " + missing.encode() + b": no such file or directory\n"
    assert out == b""
    assert not os.path.exists(sock)
