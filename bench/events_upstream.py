#!/usr/bin/python3
"""Upstream side of the event benchmarks: an event stream and a WebSocket echo.

    events_upstream.py SSE_PORT WS_PORT

Both listen on 127.0.0.1 only. The benchmark's upstream nginx relays
/events to SSE_PORT and /ws to WS_PORT, so every proxy and the upstream
alone reach them through the same address.

GET /events?n=N&ms=M answers text/event-stream and sends N events, M
milliseconds apart, the first one right after the head. Each event carries
the sender's CLOCK_MONOTONIC in nanoseconds ("data: <ns>"), so the client
can tell how long the event took to reach it; the stream then ends with the
connection.

/ws echoes every WebSocket message unchanged.
"""

import asyncio
import sys
import time
import urllib.parse

import websockets


async def serve_events(reader, writer):
    try:
        head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), 10)
    except (asyncio.IncompleteReadError, asyncio.LimitOverrunError,
            asyncio.TimeoutError, ConnectionError):
        writer.close()
        return
    line = head.split(b"\r\n", 1)[0].decode("latin-1")
    parts = line.split(" ")
    target = parts[1] if len(parts) == 3 else "/"
    query = urllib.parse.parse_qs(urllib.parse.urlsplit(target).query)
    count = min(int(query.get("n", ["20"])[0]), 10000)
    gap = min(int(query.get("ms", ["10"])[0]), 10000) / 1000.0
    try:
        writer.write(b"HTTP/1.1 200 OK\r\n"
                     b"Content-Type: text/event-stream\r\n"
                     b"Cache-Control: no-cache\r\n"
                     b"Connection: close\r\n\r\n")
        await writer.drain()
        for i in range(count):
            if i:
                await asyncio.sleep(gap)
            writer.write(b"id: %d\ndata: %d\n\n" % (i, time.monotonic_ns()))
            await writer.drain()
    except ConnectionError:
        pass
    finally:
        writer.close()


async def echo(ws, path=None):
    try:
        async for message in ws:
            await ws.send(message)
    except websockets.ConnectionClosed:
        pass


async def main():
    sse_port, ws_port = int(sys.argv[1]), int(sys.argv[2])
    sse = await asyncio.start_server(serve_events, "127.0.0.1", sse_port,
                                     reuse_address=True, backlog=1024)
    async with sse, websockets.serve(echo, "127.0.0.1", ws_port,
                                     compression=None, ping_interval=None,
                                     max_size=1 << 20, backlog=1024):
        await asyncio.Future()


if __name__ == "__main__":
    asyncio.run(main())
