"""Protocol switches through the built binary: a real WebSocket echo server
as the upstream and real WebSocket clients on the Unix socket."""
import asyncio
import os
import socket
import struct
import threading

import pytest
import websockets

from forward_helpers import (gate_for, WAIT, ScriptedUpstream, header_lines, poll,
                             read_answer, read_head)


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
