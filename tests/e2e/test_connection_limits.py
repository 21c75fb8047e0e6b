"""What a crowd of clients may cost: many connections inside large request
heads hold about the bytes they sent and give them back when the heads are
done; -max-header-bytes refuses heads at the given size; -max-connections
stops accepting at the limit and accepts again when a connection ends.

Memory is read from /proc/PID/status (VmRSS) of a build without sanitizers
(their allocators keep freed memory on purpose)."""
import fcntl
import os
import select
import socket
import struct
import termios
import time

import pytest

from conftest import BIN, WAIT, poll
from harness import ScriptedUpstream, connect, read_answer, read_head

ANSWER_431 = (b"HTTP/1.1 431 Request Header Fields Too Large\r\n"
              b"Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
              b"431 Request Header Fields Too Large")
GET = b"GET / HTTP/1.1\r\nHost: x\r\n\r\n"
FLOOD = 100  # connections


def sanitized():
    with open(BIN, "rb") as f:
        data = f.read()
    return b"__asan_init" in data or b"__tsan_init" in data


needs_plain_malloc = pytest.mark.skipif(
    sanitized(), reason="a sanitizer's allocator keeps freed memory in quarantine")


def rss(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmRSS for %d" % pid)


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def settled_rss(pid, quiet=0.3):
    """The resident set once it has not moved by more than a page for
    `quiet` seconds (bounded): start-up and freeing settle first."""
    end = time.monotonic() + WAIT
    last, since = rss(pid), time.monotonic()
    while time.monotonic() < end:
        time.sleep(0.05)
        now = rss(pid)
        if abs(now - last) > 4096:
            last, since = now, time.monotonic()
        elif time.monotonic() - since >= quiet:
            break
    return last


def unread(sock):
    """Bytes this socket sent that its peer has not read yet."""
    return struct.unpack("i", fcntl.ioctl(sock, termios.TIOCOUTQ, b"\0\0\0\0"))[0]


def send_all_at_once(socks, data, bound=60.0):
    """Sends data on every socket, interleaved, without blocking on any one;
    a socket that fails (the peer refused the rest) stops there. Returns the
    bytes sent per socket."""
    sent = [0] * len(socks)
    for s in socks:
        s.setblocking(False)
    end = time.monotonic() + bound
    while time.monotonic() < end:
        pending = [i for i, n in enumerate(sent) if n < len(data)]
        if not pending:
            break
        _, ready, _ = select.select([], [socks[i] for i in pending], [], 0.5)
        for s in ready:
            i = socks.index(s)
            try:
                sent[i] += s.send(data[sent[i]:sent[i] + 262144])
            except BlockingIOError:
                pass
            except OSError:
                sent[i] = len(data)
    for s in socks:
        s.settimeout(WAIT)
    assert all(n == len(data) for n in sent), "sending did not end in time"
    return sent


def head_of_lines(size):
    """A head that never ends: 1 KiB header lines up to about size bytes."""
    head = b"GET / HTTP/1.1\r\nHost: x\r\n"
    line = b"X-Fill-%06d: " + b"v" * 1000 + b"\r\n"
    n = 0
    while len(head) + len(line) < size:
        head += line % n
        n += 1
    return head


def head_of_one_line(size):
    """One long header line, complete, while the next one is awaited."""
    start = b"GET / HTTP/1.1\r\nHost: x\r\nX-Big: "
    return start + b"v" * (size - len(start) - 2) + b"\r\n"


@needs_plain_malloc
@pytest.mark.parametrize("make_head,size", [(head_of_lines, 800000), (head_of_one_line, 1000000)],
                         ids=["1KiB-lines", "one-long-line"])
def test_a_flood_of_large_heads_holds_what_was_sent(start_udsgate, sock_dir, upstream, make_head,
                                                    size):
    path = os.path.join(sock_dir, "f.sock")
    p = start_udsgate(path, url=upstream.url)
    # One request first: the workers have made their first allocations.
    s = connect(path)
    s.sendall(GET)
    assert read_answer(s)[0].startswith(b"HTTP/1.1 200 OK\r\n")
    s.close()
    base = settled_rss(p.pid)

    head = make_head(size)
    socks = [connect(path) for _ in range(FLOOD)]
    try:
        send_all_at_once(socks, head)
        # Every byte sent has been read by the proxy, which now waits for
        # the rest of each head.
        assert poll(lambda: all(unread(s) == 0 for s in socks), step=0.05)
        held = FLOOD * len(head)
        grown = settled_rss(p.pid) - base
        assert grown <= 1.15 * held + FLOOD * 8192, \
            "RSS grew %.1f MiB for %.1f MiB of heads" % (grown / 2**20, held / 2**20)
        assert p.alive()
    finally:
        for s in socks:
            s.close()
    # Done with (the clients left inside their heads): the memory goes back.
    assert poll(lambda: rss(p.pid) - base < 16 * 2**20, step=0.1), \
        "still %.1f MiB above the start" % ((rss(p.pid) - base) / 2**20)
    s = connect(path)
    s.sendall(GET)
    assert read_answer(s)[0].startswith(b"HTTP/1.1 200 OK\r\n")
    s.close()


# ------------------------------------------------------------ -max-header-bytes

def head_of_size(n):
    """A complete head of exactly n bytes."""
    start = b"GET / HTTP/1.1\r\nHost: x\r\nX-Pad: "
    return start + b"p" * (n - len(start) - 4) + b"\r\n\r\n"


@pytest.mark.parametrize("args,limit", [((), 1048576), (("-max-header-bytes", "32768"), 32768),
                                        (("-max-header-bytes=0",), 1048576)],
                         ids=["default", "32768", "zero-is-default"])
def test_head_limit_with_its_slack(start_udsgate, sock_dir, upstream, args, limit):
    """A head of the limit plus the 4096 bytes of slack is served; one byte
    more is refused with the 431 answer."""
    path = os.path.join(sock_dir, "l.sock")
    start_udsgate(path, *args, url=upstream.url)
    s = connect(path)
    s.sendall(head_of_size(limit + 4096))
    head, _ = read_head(s)
    assert head.startswith(b"HTTP/1.1 200 OK\r\n")
    s.close()
    s = connect(path)
    try:
        s.sendall(head_of_size(limit + 4097))
    except OSError:
        pass  # the answer may come before the last bytes are taken
    data = b""
    while True:
        d = s.recv(65536)
        if not d:
            break
        data += d
    assert data == ANSWER_431
    s.close()
    assert len(upstream.requests) == 1


@needs_plain_malloc
def test_small_head_limit_refuses_a_flood_early(start_udsgate, sock_dir, upstream):
    path = os.path.join(sock_dir, "s.sock")
    p = start_udsgate(path, "-max-header-bytes", "32768", url=upstream.url)
    s = connect(path)
    s.sendall(GET)
    assert read_answer(s)[0].startswith(b"HTTP/1.1 200 OK\r\n")
    s.close()
    base = settled_rss(p.pid)

    head = head_of_lines(1000000)
    socks = [connect(path) for _ in range(FLOOD)]
    try:
        for s in socks:
            s.setblocking(False)
        # Each client pushes what its socket takes; the proxy reads 36 KiB
        # of it and answers.
        for s in socks:
            try:
                s.send(head)
            except OSError:
                pass
        peak = 0
        answers = [b""] * FLOOD
        end = time.monotonic() + 2 * WAIT
        while time.monotonic() < end and any(a != ANSWER_431 for a in answers):
            peak = max(peak, rss(p.pid) - base)
            readable, _, _ = select.select([s for s, a in zip(socks, answers) if a != ANSWER_431],
                                           [], [], 0.2)
            for s in readable:
                i = socks.index(s)
                try:
                    answers[i] += s.recv(65536)
                except OSError:
                    pass
        peak = max(peak, rss(p.pid) - base)
        assert all(a == ANSWER_431 for a in answers), [a for a in answers if a != ANSWER_431][:1]
        assert peak < 8 * 2**20, "RSS grew %.1f MiB" % (peak / 2**20)
    finally:
        for s in socks:
            s.close()
    assert p.alive()
    assert len(upstream.requests) == 1


# ------------------------------------------------------------ -max-connections

def served_within(s, bound):
    """Whether an answer starts arriving on s within bound seconds."""
    r, _, _ = select.select([s], [], [], bound)
    return bool(r)


def test_connection_limit_holds_the_next_client_until_one_ends(start_udsgate, sock_dir, upstream):
    path = os.path.join(sock_dir, "c.sock")
    p = start_udsgate(path, "-max-connections", "10", url=upstream.url, quiet=True)
    ten = []
    for _ in range(10):
        s = connect(path)
        s.sendall(GET)
        assert read_answer(s)[0].startswith(b"HTTP/1.1 200 OK\r\n")
        ten.append(s)
    # The eleventh connects (the listen queue takes it) but is not served
    # while the ten stay, and the paused proxy does not spin meanwhile.
    eleventh = connect(path)
    eleventh.sendall(GET)
    cpu = cpu_seconds(p.pid)
    assert not served_within(eleventh, 1.0)
    assert cpu_seconds(p.pid) - cpu < 0.25
    assert len(upstream.requests) == 10
    # Kept connections count, even busy ones: a second request on one of
    # the ten is served.
    ten[0].sendall(GET)
    assert read_answer(ten[0])[0].startswith(b"HTTP/1.1 200 OK\r\n")
    assert not served_within(eleventh, 0.2)
    ten[3].close()
    assert read_answer(eleventh)[0].startswith(b"HTTP/1.1 200 OK\r\n")
    # Its slot taken, the twelfth waits again; two ending let it in.
    twelfth = connect(path)
    twelfth.sendall(GET)
    assert not served_within(twelfth, 0.5)
    ten[5].close()
    assert read_answer(twelfth)[0].startswith(b"HTTP/1.1 200 OK\r\n")
    for s in ten + [eleventh, twelfth]:
        s.close()
    assert p.stderr() == b""


def test_a_protocol_switch_counts_until_its_relay_ends(start_udsgate, sock_dir):
    def switch_or_answer(c, up):
        head, _ = read_head(c)
        up.record(head, b"")
        if b"Upgrade: raw" not in head:
            c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")
            return
        c.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: Raw\r\nConnection: Upgrade\r\n\r\n")
        while True:
            d = c.recv(65536)
            if not d:
                return
            c.sendall(d)

    up = ScriptedUpstream(switch_or_answer)
    try:
        path = os.path.join(sock_dir, "w.sock")
        p = start_udsgate(path, "-max-connections", "1", url=up.url, quiet=True)
        relay = connect(path)
        relay.sendall(b"GET /raw HTTP/1.1\r\nHost: x\r\nConnection: upgrade\r\nUpgrade: raw\r\n\r\n")
        head, rest = read_head(relay)
        assert head.startswith(b"HTTP/1.1 101 Switching Protocols\r\n")
        relay.sendall(b"ping")
        while len(rest) < 4:
            rest += relay.recv(65536)
        assert rest == b"ping"
        other = connect(path)
        other.sendall(GET)
        assert not served_within(other, 1.0)
        relay.close()
        assert read_answer(other)[0].startswith(b"HTTP/1.1 200 OK\r\n")
        other.close()
        assert p.stderr() == b""
    finally:
        up.close()
