"""The front server's own answers as the binary gives them: the fixed
refusals byte for byte, the built-in OPTIONS answer, the 417 of an unknown
Expect, and HTTP/1.0 keep-alive through the proxy."""
import os
import re

from harness import ScriptedUpstream, connect, ok_answer, read_to_end, serve_fixed

HDRS = b"\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
DATE = re.compile(rb"\r\nDate: [A-Z][a-z]{2}, \d{2} [A-Z][a-z]{2} \d{4} \d{2}:\d{2}:\d{2} GMT\r\n")


def masked(b):
    return DATE.sub(b"\r\nDate: D\r\n", b)


def start(start_udsgate, sock_dir, up):
    sock = os.path.join(sock_dir, "s")
    return start_udsgate(sock, url=up.url), sock


def test_fixed_answers_and_options(start_udsgate, sock_dir):
    up = ScriptedUpstream()
    try:
        proc, sock = start(start_udsgate, sock_dir, up)
        cases = [
            (b"GET / HTTP/1.1\r\n\r\n",
             b"HTTP/1.1 400 Bad Request: missing required Host header" + HDRS
             + b"400 Bad Request: missing required Host header"),
            (b"GET / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n",
             b"HTTP/1.1 501 Not Implemented" + HDRS + b"Unsupported transfer encoding"),
            (b"GET / HTTP/1.1 x\r\nHost: a\r\n\r\n",
             b"HTTP/1.1 400 Bad Request" + HDRS + b"400 Bad Request"),
            (b"GET /a\x01 HTTP/1.1\r\nHost: a\r\n\r\n",
             b"HTTP/1.1 400 Bad Request" + HDRS + b"400 Bad Request"),
            (b"OPTIONS * HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
             b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: D\r\nConnection: close\r\n\r\n"),
            (b"POST / HTTP/1.1\r\nHost: a\r\nExpect: magic\r\nContent-Length: 0\r\n\r\n",
             b"HTTP/1.1 417 Expectation Failed\r\nConnection: close\r\nDate: D\r\n"
             b"Content-Length: 0\r\n\r\n"),
        ]
        for req, want in cases:
            s = connect(sock)
            s.sendall(req)
            assert masked(read_to_end(s, 5.0)) == want, req
            s.close()
        assert up.requests == []
        assert proc.stderr() == b""
    finally:
        up.close()


def test_http10_keep_alive_through_the_proxy(start_udsgate, sock_dir):
    up = ScriptedUpstream(serve_fixed(lambda head, body:
                                      ok_answer(b"ok", b"Content-Type: a/b\r\n")))
    try:
        _, sock = start(start_udsgate, sock_dir, up)
        s = connect(sock)
        one = b"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"
        s.sendall(one + b"GET /2 HTTP/1.0\r\n\r\n")
        got = masked(read_to_end(s, 5.0))
        first = (b"HTTP/1.0 200 OK\r\nContent-Length: 2\r\nContent-Type: a/b\r\nDate: D\r\n"
                 b"Connection: keep-alive\r\n\r\nok")
        second = b"HTTP/1.0 200 OK\r\nContent-Length: 2\r\nContent-Type: a/b\r\nDate: D\r\n\r\nok"
        assert got == first + second
        s.close()
    finally:
        up.close()
