"""Protocol switches through the built binary: a real WebSocket echo server
as the upstream and real WebSocket clients on the Unix socket; raw switches
that end from either side, early bytes on both sides of the 101, and no
descriptor left behind."""
import asyncio
import os
import socket
import struct
import threading
import time

import pytest
import websockets

from harness import (UPGRADE, WAIT, ScriptedUpstream, connect, fd_count, fd_list, header_lines,
                     pattern, poll, read_answer, read_head, settled_fd_count, take_head)


class EchoUpstream:
    """A websockets echo server on 127.0.0.1, ephemeral port, in a thread."""

    def __init__(self):
        self.loop = asyncio.new_event_loop()
        self.ready = threading.Event()
        self.paths = []
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()
        assert self.ready.wait(WAIT)
        self.url = "http://127.0.0.1:%d" % self.port

    async def _echo(self, ws, path=None):
        self.paths.append(path if path is not None else ws.path)
        async for msg in ws:
            await ws.send(msg)

    def _run(self):
        asyncio.set_event_loop(self.loop)

        async def main():
            self.stop_ev = asyncio.Event()
            async with websockets.serve(self._echo, "127.0.0.1", 0, max_size=None) as srv:
                self.port = srv.sockets[0].getsockname()[1]
                self.ready.set()
                await self.stop_ev.wait()

        self.loop.run_until_complete(main())
        self.loop.close()

    def close(self):
        self.loop.call_soon_threadsafe(self.stop_ev.set)
        self.thread.join(timeout=5)


@pytest.fixture
def echo():
    e = EchoUpstream()
    yield e
    e.close()


def test_websocket_echo_through_the_proxy(echo, gate_for):
    p = gate_for(echo.url)

    async def talk():
        async with websockets.unix_connect(p.sock, "ws://localhost/chat?room=1",
                                           max_size=None, open_timeout=WAIT) as ws:
            out = []
            for msg in ["one", "two", b"\x00\x01binary", "x" * 200000]:
                await ws.send(msg)
                out.append(await asyncio.wait_for(ws.recv(), WAIT))
            return out

    got = asyncio.run(asyncio.wait_for(talk(), WAIT * 2))
    assert got == ["one", "two", b"\x00\x01binary", "x" * 200000]
    assert echo.paths == ["/chat?room=1"]
    assert "proxy error" not in p.log()


def _masked_frame(payload, opcode=0x1):
    mask = os.urandom(4)
    n = len(payload)
    if n < 126:
        hdr = struct.pack("!BB", 0x80 | opcode, 0x80 | n)
    else:
        hdr = struct.pack("!BBH", 0x80 | opcode, 0x80 | 126, n)
    return hdr + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))


def _read_frame(sock, buf):
    def need(k):
        nonlocal buf
        while len(buf) < k:
            c = sock.recv(65536)
            if not c:
                raise EOFError("closed while reading a frame")
            buf += c

    need(2)
    b0, b1 = buf[0], buf[1]
    n = b1 & 0x7F
    off = 2
    if n == 126:
        need(4)
        n = struct.unpack("!H", buf[2:4])[0]
        off = 4
    need(off + n)
    payload = buf[off:off + n]
    return b0 & 0x0F, payload, buf[off + n:]


def test_first_frame_sent_before_reading_the_101(echo, gate_for):
    """The client's first frame travels in the same packet as its upgrade
    request, so the front server has it buffered when the switch happens; it
    must still reach the upstream, ahead of what follows."""
    p = gate_for(echo.url)
    s = p.connect()
    try:
        req = (b"GET /early HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\n"
               b"Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
               b"Sec-WebSocket-Version: 13\r\n\r\n")
        s.sendall(req + _masked_frame(b"early bird") + _masked_frame(b"second"))
        head, rest = read_head(s)
        assert head is not None
        assert head.startswith(b"HTTP/1.1 101 Switching Protocols\r\n")
        names = [n for n, _ in header_lines(head)]
        assert names == sorted(names)  # the upstream's headers, in name order
        assert "Sec-Websocket-Accept" in names  # names travel in canonical form
        op, payload, rest = _read_frame(s, rest)
        assert (op, payload) == (0x1, b"early bird")
        op, payload, rest = _read_frame(s, rest)
        assert (op, payload) == (0x1, b"second")
        s.sendall(_masked_frame(b"later"))
        op, payload, rest = _read_frame(s, rest)
        assert (op, payload) == (0x1, b"later")
    finally:
        s.close()


def test_client_leaving_closes_the_upstream_side(gate_for):
    """A raw switch: when the client closes, the proxy closes the upstream
    connection right after, without a log line."""
    upstream_closed = threading.Event()

    def switch(c, up):
        head, _ = read_head(c)
        up.record(head, b"")
        c.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: Raw\r\nConnection: Upgrade\r\n\r\n"
                  b"hello")
        while True:
            d = c.recv(65536)
            if not d:
                upstream_closed.set()
                return
            c.sendall(d)

    up = ScriptedUpstream(switch)
    try:
        p = gate_for(up.url)
        s = p.connect()
        s.sendall(b"POST /raw HTTP/1.1\r\nHost: x\r\nConnection: upgrade\r\nUpgrade: raw\r\n\r\n")
        head, rest = read_head(s)
        assert head.startswith(b"HTTP/1.1 101 Switching Protocols\r\n")
        # a switch requested with POST carries a zero length line
        assert b"\r\nContent-Length: 0\r\n" in head
        while len(rest) < 5:
            rest += s.recv(65536)
        assert rest == b"hello"
        s.sendall(b"ping")
        got = b""
        while len(got) < 4:
            got += s.recv(65536)
        assert got == b"ping"
        fwd, _ = up.requests[0]
        assert b"\r\nConnection: Upgrade\r\n" in fwd and b"\r\nUpgrade: raw\r\n" in fwd
        s.close()
        assert upstream_closed.wait(WAIT)
        assert "proxy error" not in p.log()
    finally:
        up.close()


def test_switch_to_another_protocol_is_refused(gate_for):
    def switch(c, up):
        head, _ = read_head(c)
        up.record(head, b"")
        c.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\nConnection: Upgrade\r\n\r\n")
        c.recv(1)

    up = ScriptedUpstream(switch)
    try:
        p = gate_for(up.url)
        s = p.connect()
        try:
            s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: WebSocket\r\n\r\n")
            head, body, _ = read_answer(s)
        finally:
            s.close()
        assert head.startswith(b"HTTP/1.1 502 Bad Gateway\r\n")
        assert body == b""
        assert p.wait_log('http: proxy error: backend tried to switch protocol "h2c" '
                          'when "websocket" was requested'), p.log()
    finally:
        up.close()


def test_websocket_echo_with_early_frame(echo, gate_for):
    """A real websockets server as upstream; messages of assorted sizes from
    a real client, then a raw client whose first frame goes in the same
    write as its upgrade request; no descriptor stays behind."""
    import base64
    p = gate_for(echo.url)
    wsock = p.sock
    pid = p.pid
    base = settled_fd_count(pid)
    # real client, many messages of assorted sizes
    async def client():
        async with websockets.unix_connect(wsock, "ws://x/chat", max_size=None) as ws:
            for n in (0, 1, 125, 126, 65535, 65536, 1 << 20, 5 << 20):
                m = pattern(n, n)
                await ws.send(m)
                assert await asyncio.wait_for(ws.recv(), WAIT) == m
    asyncio.run(asyncio.wait_for(client(), 60))

    # raw client: upgrade request and first masked frame in one write
    s = connect(wsock)
    key = base64.b64encode(os.urandom(16))
    payload = b"early bird"
    mask = os.urandom(4)
    frame = bytes([0x82, 0x80 | len(payload)]) + mask + bytes(
        b ^ mask[i % 4] for i, b in enumerate(payload))
    s.sendall(b"GET /chat HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\n"
              b"Connection: Upgrade\r\nSec-WebSocket-Key: " + key +
              b"\r\nSec-WebSocket-Version: 13\r\n\r\n" + frame)
    buf = b""
    while b"\r\n\r\n" not in buf:
        d = s.recv(65536)
        assert d, buf
        buf += d
    head, _, rest = buf.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 101 Switching Protocols\r\n"), head
    while len(rest) < 2 + len(payload):
        d = s.recv(65536)
        assert d
        rest += d
    assert rest[0] == 0x82 and rest[1] == len(payload) and rest[2:2 + len(payload)] == payload
    s.close()
    assert poll(lambda: fd_count(pid) == base), fd_list(pid)


class SwitchUpstream(ScriptedUpstream):
    """Answers every request with 101 (websocket) and then runs
    behave(upstream, conn, rest) on the raw connection; read_until_closed
    records what it reads. delay holds the 101 back for that long."""

    def __init__(self, behave, delay=0.0):
        self.behave = behave
        self.delay = delay
        self.closed = threading.Event()   # set when the proxy closed its side
        self.got = bytearray()
        super().__init__(self._switch)

    def _switch(self, c, up):
        time.sleep(self.delay)
        buf = bytearray()
        head = take_head(c, buf)
        if head is None:
            return
        self.record(head, b"")
        c.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                  b"Connection: Upgrade\r\n\r\n")
        self.behave(self, c, bytes(buf))

    def read_until_closed(self, c, rest):
        self.got += rest
        while True:
            try:
                d = c.recv(65536)
            except OSError:
                break
            if not d:
                break
            self.got += d
        self.closed.set()


def read_101(s):
    buf = b""
    while b"\r\n\r\n" not in buf:
        d = s.recv(65536)
        assert d, buf
        buf += d
    head, _, rest = buf.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 101 Switching Protocols\r\n"), head
    return rest


@pytest.mark.parametrize("ending", ["client_closes", "client_half_closes", "upstream_closes"])
def test_switch_relay_endings_leave_no_descriptor(start_udsgate, sock_dir, ending):
    def behave(up, c, rest):
        if ending == "upstream_closes":
            c.sendall(b"from upstream")
            time.sleep(0.2)
            c.shutdown(socket.SHUT_RDWR)
            return
        c.sendall(b"from upstream")
        up.read_until_closed(c, rest)

    up = SwitchUpstream(behave)
    sock = os.path.join(sock_dir, "sw.sock")
    proc = start_udsgate(sock, url=up.url, quiet=True)
    pid = proc.popen.pid
    base = settled_fd_count(pid)
    try:
        for round_ in range(20):
            s = connect(sock)
            # early bytes behind the upgrade request, then more later
            s.sendall(UPGRADE + b"early|")
            rest = read_101(s)
            while b"from upstream" not in rest:
                d = s.recv(65536)
                assert d
                rest += d
            if ending == "upstream_closes":
                assert poll(lambda: s.recv(65536) == b"", timeout=WAIT)
            else:
                s.sendall(b"later|")
                if ending == "client_half_closes":
                    s.shutdown(socket.SHUT_WR)
                    # the relay ends: the proxy closes the client side too
                    s.settimeout(WAIT)
                    assert s.recv(65536) == b""
                s.close()
                assert up.closed.wait(WAIT), "upstream side still open"
                up.closed.clear()
        if ending != "upstream_closes":
            assert bytes(up.got).startswith(b"early|later|"), bytes(up.got)[:40]
        assert poll(lambda: fd_count(pid) == base), (base, fd_count(pid))
        assert b"proxy error" not in proc.stderr()
    finally:
        up.close()


def test_switch_client_bytes_sent_before_the_101_in_later_writes(start_udsgate, sock_dir):
    """Bytes the client sends after its upgrade request but before the 101
    arrives (partly taken by the watch read, partly still in the socket)
    reach the upstream whole and in order."""
    def behave(up, c, rest):
        up.read_until_closed(c, rest)

    up = SwitchUpstream(behave, delay=0.3)  # the 101 comes late
    sock = os.path.join(sock_dir, "sw2.sock")
    proc = start_udsgate(sock, url=up.url, quiet=True)
    try:
        for _ in range(5):
            s = connect(sock)
            s.sendall(UPGRADE)
            time.sleep(0.05)
            s.sendall(b"A")
            time.sleep(0.05)
            s.sendall(b"BCDEFG")
            read_101(s)
            s.sendall(b"|after")
            time.sleep(0.1)
            s.close()
            assert up.closed.wait(WAIT)
            up.closed.clear()
            assert bytes(up.got).endswith(b"ABCDEFG|after"), bytes(up.got)
            up.got.clear()
    finally:
        up.close()
