#!/usr/bin/python3
"""Client side of the event benchmarks; prints one JSON line.

    events_client.py sse TARGET STREAMS EVENTS GAP_MS
        Opens STREAMS event streams one after another, each on a new
        connection. Reports the time from connecting to the first complete
        event, and the delay of every event: its arrival time minus the
        upstream's send time stamp (both CLOCK_MONOTONIC, same machine).
    events_client.py ws TARGET SECONDS
        One WebSocket connection; sends a 64-byte message, waits for its
        echo, repeats for SECONDS (at most 200,000 round trips). Reports the
        mean and median round trip.

TARGET is unix:/path/to/socket or 127.0.0.1:PORT. Every wait is bounded.
"""

import asyncio
import json
import socket
import statistics
import sys
import time

import websockets

STREAM_TIMEOUT = 10.0


def connect(target):
    if target.startswith("unix:"):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.settimeout(STREAM_TIMEOUT)
        s.connect(target[5:])
    else:
        host, port = target.rsplit(":", 1)
        s = socket.create_connection((host, int(port)), STREAM_TIMEOUT)
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


class Body:
    """Incremental body decoder: chunked, or everything until close."""

    def __init__(self, chunked):
        self.chunked = chunked
        self.raw = b""
        self.need = 0  # bytes left in the current chunk
        self.done = False

    def feed(self, data):
        if not self.chunked:
            return data
        self.raw += data
        out = []
        while self.raw and not self.done:
            if self.need:
                piece = self.raw[:self.need]
                out.append(piece)
                self.need -= len(piece)
                self.raw = self.raw[len(piece):]
                continue
            eol = self.raw.find(b"\r\n")
            if eol < 0:
                break
            line = self.raw[:eol].split(b";", 1)[0].strip()
            if not line:  # the CRLF that ends a chunk's data
                self.raw = self.raw[eol + 2:]
                continue
            self.need = int(line, 16)
            self.raw = self.raw[eol + 2:]
            if self.need == 0:
                self.done = True
        return b"".join(out)


def one_stream(target, events, gap_ms):
    t0 = time.monotonic_ns()
    s = connect(target)
    deadline = time.monotonic() + STREAM_TIMEOUT + events * gap_ms / 1000.0
    try:
        s.sendall(b"GET /events?n=%d&ms=%d HTTP/1.1\r\nHost: localhost\r\n"
                  b"Accept: text/event-stream\r\n\r\n" % (events, gap_ms))
        buf = b""
        while b"\r\n\r\n" not in buf:
            part = s.recv(65536)
            if not part:
                raise RuntimeError("connection closed before the answer head")
            buf += part
        head, rest = buf.split(b"\r\n\r\n", 1)
        status = head.split(b"\r\n", 1)[0]
        if b" 200" not in status:
            raise RuntimeError("status " + status.decode("latin-1"))
        chunked = b"transfer-encoding: chunked" in head.lower()
        body = Body(chunked)
        text = body.feed(rest)
        first = None
        delays = []
        while len(delays) < events:
            while b"\n\n" in text:
                event, text = text.split(b"\n\n", 1)
                now = time.monotonic_ns()
                for line in event.split(b"\n"):
                    if line.startswith(b"data: "):
                        delays.append((now - int(line[6:])) / 1e6)
                        if first is None:
                            first = (now - t0) / 1e6
            if len(delays) >= events or body.done:
                break
            if time.monotonic() > deadline:
                raise RuntimeError("event stream too slow")
            part = s.recv(65536)
            if not part:
                break
            text += body.feed(part)
        return first, delays
    finally:
        s.close()


def run_sse(target, streams, events, gap_ms):
    firsts, delays = [], []
    for _ in range(streams):
        first, d = one_stream(target, events, gap_ms)
        if first is None:
            raise RuntimeError("a stream ended without any event")
        firsts.append(first)
        delays.extend(d)
    delays.sort()
    out = {}
    if len(delays) < streams * events:
        out["error"] = "got %d of %d events" % (len(delays), streams * events)
    return out | {
        "first_ms": statistics.median(firsts),
        "delay_ms_median": statistics.median(delays),
        "delay_ms_p99": delays[min(len(delays) - 1, int(len(delays) * 0.99))],
        "delay_ms_max": delays[-1],
        "events": len(delays),
    }


async def run_ws_async(target, seconds):
    uri = "ws://localhost/ws"
    opts = dict(compression=None, ping_interval=None, open_timeout=10,
                close_timeout=2, max_size=1 << 20)
    if target.startswith("unix:"):
        ws = await websockets.unix_connect(target[5:], uri, **opts)
    else:
        host, port = target.rsplit(":", 1)
        ws = await websockets.connect("ws://%s:%s/ws" % (host, port), **opts)
    message = b"m" * 64
    rtts = []
    try:
        for _ in range(50):  # warm-up
            await ws.send(message)
            await asyncio.wait_for(ws.recv(), 5)
        end = time.monotonic() + seconds
        while time.monotonic() < end and len(rtts) < 200000:
            t0 = time.monotonic_ns()
            await ws.send(message)
            reply = await asyncio.wait_for(ws.recv(), 5)
            rtts.append((time.monotonic_ns() - t0) / 1e3)
            if reply != message:
                raise RuntimeError("echo differs")
    finally:
        await ws.close()
    return {
        "rtt_us_mean": statistics.fmean(rtts),
        "rtt_us_median": statistics.median(rtts),
        "round_trips": len(rtts),
    }


def main():
    mode, target = sys.argv[1], sys.argv[2]
    try:
        if mode == "sse":
            out = run_sse(target, int(sys.argv[3]), int(sys.argv[4]),
                          int(sys.argv[5]))
        elif mode == "ws":
            out = asyncio.run(run_ws_async(target, float(sys.argv[3])))
        else:
            raise SystemExit("unknown mode " + mode)
    except (OSError, RuntimeError, ValueError, asyncio.TimeoutError,
            websockets.WebSocketException) as e:
        out = {"error": "%s: %s" % (type(e).__name__, e)}
    print(json.dumps(out))


if __name__ == "__main__":
    main()
