"""The access log as an operator reads it: with -access-log FILE every
finished request (answered, refused, failed at the upstream, or cut by the
client) leaves one line in the combined log format with its duration, within
about a second; "-" writes the lines to standard output; a log that cannot be
opened ends start-up."""
import datetime
import json
import os
import re
import select
import socket
import subprocess
import threading
import time

import pytest

from conftest import LOG_PREFIX, WAIT, ScriptedUpstream, connect_unix, poll
from harness import serve_fixed

# host ident authuser [date] "request" status bytes "referer" "agent" duration end
LINE = re.compile(
    rb'^(?P<host>\S+) - - \[(?P<date>\d\d/[A-Z][a-z]{2}/\d{4}:\d\d:\d\d:\d\d [+-]\d{4})\] '
    rb'"(?P<request>[^"]*)" (?P<status>\d{3}) (?P<bytes>\d+) '
    rb'"(?P<referer>[^"]*)" "(?P<agent>[^"]*)" (?P<duration>\d+\.\d{3}) '
    rb'(?P<end>-|client-gone|write-timeout|read-timeout|stall-timeout|upstream-error|drain)$')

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

    up = ScriptedUpstream(serve_fixed(handler))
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
    assert get["referer"] == b"http://r.example/p" and get["end"] == b"-"
    assert get["agent"] == rb"tool \x22x\x22 \xC3\xA9"
    # A local date with its offset from UTC, naming the moment of the request.
    moment = datetime.datetime.strptime(get["date"].decode(), "%d/%b/%Y:%H:%M:%S %z").timestamp()
    assert before - 1 <= moment <= time.time()

    head_line = line_for(lines, b"HEAD /ok HTTP/1.1")
    assert head_line and head_line["status"] == b"200" and head_line["bytes"] == b"0"
    assert head_line["end"] == b"-"
    refused = line_for(lines, b"-")
    assert refused and refused["status"] == b"400" and refused["bytes"] == b"15"
    assert refused["referer"] == b"-" and refused["agent"] == b"-" and refused["end"] == b"-"
    failed = line_for(lines, b"GET /drop HTTP/1.1")
    assert failed and failed["status"] == b"502" and failed["bytes"] == b"0"
    assert failed["end"] == b"upstream-error"
    named = line_for(lines, b"GET /named HTTP/1.1")
    assert named and named["host"] == peer.encode()
    cut = line_for(lines, b"GET /slow HTTP/1.1")
    assert cut and cut["bytes"] == b"0" and cut["end"] == b"client-gone"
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


def send_and_read(sock_path, data, half_close=False):
    """Sends raw bytes (the server may answer and close before it has them
    all), optionally half-closes, and reads until the server closes."""
    s = connect_unix(sock_path)
    try:
        try:
            s.sendall(data)
            if half_close:
                s.shutdown(socket.SHUT_WR)
        except OSError:
            pass  # refused before the whole head was sent
        got = b""
        while True:
            try:
                chunk = s.recv(65536)
            except ConnectionResetError:
                break
            if not chunk:
                break
            got += chunk
        return got
    finally:
        s.close()


# Requests the front server answers itself: (request bytes, half-close after
# sending, request field of the line, status).
FIXED = [
    (b"GET /te HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n", False,
     b"GET /te HTTP/1.1", b"501"),
    (b"GET /nohost HTTP/1.1\r\n\r\n", False, b"GET /nohost HTTP/1.1", b"400"),
    (b"GET /expect HTTP/1.1\r\nHost: a\r\nExpect: tea\r\n\r\n", False,
     b"GET /expect HTTP/1.1", b"417"),
    (b"GET /big HTTP/1.1\r\nHost: a\r\nX-Big: " + b"b" * (1100 * 1024) + b"\r\n\r\n", False,
     b"GET /big HTTP/1.1", b"431"),
    (b"OPTIONS * HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", False,
     b"OPTIONS * HTTP/1.1", b"200"),
    # The client ends the connection inside its head.
    (b"GET /cut HTTP/1.1\r\nHost: a\r\nX-Half", True, b"GET /cut HTTP/1.1", b"400"),
]


def test_answers_of_the_front_server_itself_leave_lines(upstream, start_udsgate, sock_dir):
    log_path = os.path.join(sock_dir, "access.log")
    sock = os.path.join(sock_dir, "s.sock")
    start_udsgate(sock, "-access-log", log_path, url=upstream.url, quiet=True)
    bodies = {}
    for data, half, request, status in FIXED:
        answer = send_and_read(sock, data, half)
        assert answer.startswith(b"HTTP/1.1 " + status + b" "), (request, answer[:80])
        bodies[request] = answer.partition(b"\r\n\r\n")[2]

    def lines():
        with open(log_path, "rb") as f:
            got = parsed_lines(f.read())
        return got if len(got) >= len(FIXED) else None

    got = poll(lines, timeout=FLUSH_BOUND)
    assert got and len(got) == len(FIXED)
    assert upstream.requests == []
    for _, _, request, status in FIXED:
        line = line_for(got, request)
        assert line, request
        assert line["status"] == status, request
        # The byte count is what the client really got as the answer's body.
        assert line["bytes"] == str(len(bodies[request])).encode(), request


def test_protocol_switch_leaves_a_101_line(start_udsgate, sock_dir):
    def handler(head, body):
        return (b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: test\r\n"
                b"Connection: Upgrade\r\n\r\n")

    up = ScriptedUpstream(serve_fixed(handler))
    try:
        log_path = os.path.join(sock_dir, "access.log")
        sock = os.path.join(sock_dir, "s.sock")
        start_udsgate(sock, "-access-log", log_path, url=up.url, quiet=True)
        c = connect_unix(sock)
        c.sendall(b"GET /ws HTTP/1.1\r\nHost: a\r\nUpgrade: test\r\nConnection: Upgrade\r\n"
                  b"User-Agent: switcher/2\r\n\r\n")
        got = b""
        while b"\r\n\r\n" not in got:
            chunk = c.recv(65536)
            assert chunk, got
            got += chunk
        assert got.startswith(b"HTTP/1.1 101 ")
        c.close()

        def lines():
            with open(log_path, "rb") as f:
                return parsed_lines(f.read()) or None

        got = poll(lines, timeout=FLUSH_BOUND)
        assert got and len(got) == 1
        assert got[0]["request"] == b"GET /ws HTTP/1.1"
        assert got[0]["status"] == b"101" and got[0]["bytes"] == b"0"
        assert got[0]["agent"] == b"switcher/2"
    finally:
        up.close()


def body_data(raw, chunked):
    """The answer body bytes in raw (what followed the head up to the close):
    the whole of it, or the data of its chunks, a chunk cut short included."""
    if not chunked:
        return raw
    data = bytearray()
    while raw:
        line, sep, rest = raw.partition(b"\r\n")
        if not sep:
            break  # cut inside a size line
        size = int(line.split(b";")[0], 16)
        if size == 0:
            break
        data += rest[:size]
        raw = rest[size + 2:]
    return bytes(data)


def read_until_closed(s):
    """Everything the socket yields until the server's end (or a reset)."""
    got = b""
    while True:
        try:
            chunk = s.recv(1 << 20)
        except (ConnectionResetError, socket.timeout):
            break
        if not chunk:
            break
        got += chunk
    return got


def wait_lines(log_path, n):
    def lines():
        with open(log_path, "rb") as f:
            got = parsed_lines(f.read())
        return got if len(got) >= n else None
    got = poll(lines, timeout=FLUSH_BOUND + WAIT)
    assert got, open(log_path, "rb").read()
    return got


def test_event_stream_cut_by_the_write_timeout_logs_what_arrived(start_udsgate, sock_dir):
    # 60 bytes of events at once, 20 more after the write time-out: the line
    # counts the 60 that reached the client, not the 80 read from upstream.
    event = b"data: 0123456789ab\n\n"
    assert len(event) == 20
    late = threading.Event()

    def answer(c):
        c.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\n" + event * 3)
        late.wait(1.5)
        c.sendall(event)
        late.wait(WAIT)

    up = ScriptedUpstream(serve_fixed(lambda head, body: answer))
    try:
        log_path = os.path.join(sock_dir, "access.log")
        sock = os.path.join(sock_dir, "s.sock")
        start_udsgate(sock, "-access-log", log_path, "-write-timeout", "1s", url=up.url, quiet=True)
        c = connect_unix(sock)
        c.sendall(b"GET /events HTTP/1.1\r\nHost: a\r\n\r\n")
        got = read_until_closed(c)
        c.close()
        head, _, raw = got.partition(b"\r\n\r\n")
        assert head.startswith(b"HTTP/1.1 200 ") and b"chunked" in head
        assert body_data(raw, True) == event * 3
        [line] = wait_lines(log_path, 1)
        assert (line["status"], line["bytes"], line["end"]) == (b"200", b"60", b"write-timeout")
    finally:
        late.set()
        up.close()


# (request path, answer framing): a declared length (spliced socket to
# socket), chunks of unknown length (copied through the buffers).
CUT_DOWNLOADS = [(b"/length", False), (b"/chunked", True)]


@pytest.mark.parametrize("path,chunked", CUT_DOWNLOADS)
def test_download_to_a_client_that_stops_reading_logs_the_bytes_it_got(start_udsgate, sock_dir,
                                                                         path, chunked):
    size = 8 << 20
    payload = bytes(range(256)) * (size // 256)

    def answer(c):
        if chunked:
            c.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")
            for k in range(0, size, 65536):
                piece = payload[k:k + 65536]
                c.sendall(b"%x\r\n" % len(piece) + piece + b"\r\n")
            c.sendall(b"0\r\n\r\n")
        else:
            c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % size + payload)

    up = ScriptedUpstream(serve_fixed(lambda head, body: answer))
    try:
        log_path = os.path.join(sock_dir, "access.log")
        sock = os.path.join(sock_dir, "s.sock")
        start_udsgate(sock, "-access-log", log_path, "-write-timeout", "1s", url=up.url, quiet=True)
        c = connect_unix(sock)
        c.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
        c.sendall(b"GET " + path + b" HTTP/1.1\r\nHost: a\r\n\r\n")
        # Takes a little, then nothing until the time-out has cut the
        # answer; then reads what the socket had taken, up to the close.
        got = c.recv(100000)
        assert poll(lambda: any(l.startswith(b"- ") for l in open(log_path, "rb")),
                    timeout=FLUSH_BOUND + WAIT)
        got += read_until_closed(c)
        c.close()
        head, _, raw = got.partition(b"\r\n\r\n")
        assert head.startswith(b"HTTP/1.1 200 ")
        data = body_data(raw, chunked)
        assert 0 < len(data) < size and data == payload[:len(data)]
        [line] = wait_lines(log_path, 1)
        assert (line["status"], line["end"]) == (b"200", b"write-timeout")
        assert int(line["bytes"]) == len(data)
    finally:
        up.close()


def test_goaccess_reads_every_line_as_documented(start_udsgate, sock_dir, answering_upstream):
    # The README's invocations, over lines of every kind the program writes.
    log_path = os.path.join(sock_dir, "access.log")
    sock = os.path.join(sock_dir, "s.sock")
    peer = os.path.join(sock_dir, "a peer.sock")
    start_udsgate(sock, "-access-log", log_path, url=answering_upstream.url, quiet=True)
    requests = [
        (b"GET /ok?x=1 HTTP/1.1\r\nHost: a\r\nReferer: http://r.example/p\r\n"
         b"User-Agent: tool \"x\" \xc3\xa9\r\nConnection: close\r\n\r\n", None),
        (b"HEAD /ok HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", None),
        (b"NONSENSE\r\n\r\n", None),
        (b"GET /drop HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", None),
        (b"GET /named HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", peer),
        (b"GET /\"q\" HTTP/1.0\r\n\r\n", None),
    ]
    for data, bind in requests:
        exchange(sock, data, bind=bind)
    lines = wait_lines(log_path, len(requests))
    assert len(lines) == len(requests)
    invocations = [
        ["--log-format=COMBINED"],
        ["--log-format=%h %^[%d:%t %^] \"%r\" %s %b \"%R\" \"%u\" %T %^",
         "--date-format=%d/%b/%Y", "--time-format=%T"],
    ]
    for args in invocations:
        report = os.path.join(sock_dir, "report.json")
        r = subprocess.run(["goaccess", log_path, "--no-ip-validation", "-o", report] + args,
                           capture_output=True, timeout=60)
        assert r.returncode == 0, r.stderr
        with open(report) as f:
            general = json.load(f)["general"]
        assert (general["total_requests"], general["valid_requests"], general["failed_requests"]) \
            == (len(requests), len(requests), 0), (args, general)
