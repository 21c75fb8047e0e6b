"""Clients in a loop against a proxy that restarts under socket activation:
the test of the graceful stop and the restart benchmark
(bench/restart_drain.py) both use it.

The test plays the service manager: it keeps the listening socket open for
the whole run and passes it to each instance as descriptor 3 (LISTEN_PID,
LISTEN_FDS), as systemd does, so connections made while one instance stops
and the next starts wait in the socket's queue.

The clients behave as HTTP clients do with kept connections: before reusing
a connection they look whether the server has closed it (as urllib3 does),
and a request sent on a reused connection that the server closes before any
byte of an answer is sent again once on a new one (as curl does): the server
may close an idle kept connection at any moment, and the request then never
reached it. Those resends are counted. Anything else is a failed request:
an error, a connection closed inside an answer, a wrong status or body.
"""
import os
import select
import signal
import socket
import subprocess
import sys
import threading
import time

from harness import WAIT, connect, header_value, pattern, read_body, read_head, sha

# argv: fd binary args...: puts fd on descriptor 3, names this process in
# LISTEN_PID (the exec keeps the id) and execs.
WRAPPER = r"""
import os, sys
fd = int(sys.argv[1])
os.dup2(fd, 3)
os.close(fd)
os.environ["LISTEN_PID"] = str(os.getpid())
os.environ["LISTEN_FDS"] = "1"
os.execv(sys.argv[2], sys.argv[2:])
"""


def start_activated(listen_sock, binary, args, stderr):
    fd = listen_sock.fileno()
    return subprocess.Popen([sys.executable, "-c", WRAPPER, str(fd), binary] + list(args),
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=stderr,
                            pass_fds=(fd,))


class Tally:
    def __init__(self):
        self.lock = threading.Lock()
        self.ok = 0
        self.failed = []   # (what, why), the first few kept
        self.failures = 0
        self.resent = 0    # requests sent again after an idle kept connection closed
        self.closes = 0    # answers that said "Connection: close"

    def add(self, **kw):
        with self.lock:
            for k, v in kw.items():
                setattr(self, k, getattr(self, k) + v)

    def fail(self, what, why):
        with self.lock:
            self.failures += 1
            if len(self.failed) < 10:
                self.failed.append((what, why))


class Dropped(Exception):
    """The connection ended before any byte of an answer."""


def exchange(sock, buf, method, target, body):
    """One request and its answer on sock; returns (head, answer body, rest)."""
    head = b"%s %s HTTP/1.1\r\nHost: x\r\n" % (method.encode(), target.encode())
    if body:
        head += b"Content-Length: %d\r\n" % len(body)
    try:
        sock.sendall(head + b"\r\n" + body)
    except (BrokenPipeError, ConnectionResetError):
        # Unread bytes of ours may reset the connection; an answer may still
        # have come, but then it is read below or lost with the reset.
        pass
    try:
        ans, rest = read_head(sock, buf)
    except ConnectionResetError:
        ans, rest = None, b""
    if ans is None:
        if rest:
            raise EOFError("connection closed inside an answer head")
        raise Dropped()
    data, _, rest = read_body(sock, ans, rest)
    return ans, data, rest


def check(ans, data, method, target, body):
    """The reason the answer is wrong, or None."""
    if not ans.startswith(b"HTTP/1.1 200 "):
        return "status line %r" % ans.split(b"\r\n", 1)[0]
    if method == "POST":
        if data != body:
            return "echo of %d bytes came back as %d other bytes" % (len(body), len(data))
    elif header_value(ans, "X-Sha256") != sha(data):
        return "GET %s: body does not match its digest" % target
    return None


def closed_by_peer(sock):
    """Whether the server has ended the kept connection (urllib3's check)."""
    r, _, _ = select.select([sock], [], [], 0)
    if not r:
        return False
    try:
        return sock.recv(1, socket.MSG_PEEK) == b""
    except OSError:
        return True


def requests_of(seed, post_size, get_size):
    """An endless series of requests: GET and POST in turn."""
    i = 0
    while True:
        i += 1
        if i % 2:
            yield "GET", "/blob/%d?seed=%d" % (get_size, seed + i), b""
        else:
            yield "POST", "/echo", pattern(post_size, seed + i)


def keepalive_client(path, stop, tally, seed, post_size, get_size):
    sock, buf = None, b""
    for method, target, body in requests_of(seed, post_size, get_size):
        if stop.is_set():
            break
        for attempt in (0, 1):
            if sock is not None and closed_by_peer(sock):
                sock.close()
                sock, buf = None, b""
            reused = sock is not None
            try:
                if sock is None:
                    sock = connect(path, WAIT)
                ans, data, buf = exchange(sock, buf, method, target, body)
            except Dropped:
                sock.close()
                sock, buf = None, b""
                if reused and attempt == 0:
                    tally.add(resent=1)
                    continue
                tally.fail(target, "connection closed before an answer")
                break
            except (OSError, EOFError, ValueError) as e:
                if sock is not None:
                    sock.close()
                sock, buf = None, b""
                tally.fail(target, repr(e))
                break
            why = check(ans, data, method, target, body)
            if why:
                tally.fail(target, why)
            else:
                tally.add(ok=1)
            if (header_value(ans, "Connection") or "").lower() == "close":
                tally.add(closes=1)
                sock.close()
                sock, buf = None, b""
            break
    if sock is not None:
        sock.close()


def newconn_client(path, stop, tally, seed, post_size, get_size):
    for method, target, body in requests_of(seed, post_size, get_size):
        if stop.is_set():
            break
        sock = None
        try:
            sock = connect(path, WAIT)
            ans, data, _ = exchange(sock, b"", method, target, body)
        except Dropped:
            tally.fail(target, "connection closed before an answer")
            continue
        except (OSError, EOFError, ValueError) as e:
            tally.fail(target, repr(e))
            continue
        finally:
            if sock is not None:
                sock.close()
        why = check(ans, data, method, target, body)
        if why:
            tally.fail(target, why)
        else:
            tally.add(ok=1)


class Load:
    """keep kept-connection clients and new clients (a connection per
    request) in a loop on path until stop()."""

    def __init__(self, path, keep, new, post_size, get_size):
        self.tally = Tally()
        self.stop_flag = threading.Event()
        self.threads = []
        for i in range(keep + new):
            fn = keepalive_client if i < keep else newconn_client
            t = threading.Thread(target=fn, args=(path, self.stop_flag, self.tally, 1000 * i,
                                                  post_size, get_size), daemon=True)
            t.start()
            self.threads.append(t)

    def stop(self):
        self.stop_flag.set()
        for t in self.threads:
            t.join(timeout=3 * WAIT)
        assert not any(t.is_alive() for t in self.threads), "a client did not end"
        return self.tally


def wait_for_answers(tally, more, timeout=WAIT):
    """Waits until `more` further requests have been answered."""
    want = tally.ok + more
    end = time.monotonic() + timeout
    while tally.ok < want and time.monotonic() < end:
        time.sleep(0.01)
    return tally.ok >= want


def stop_instance(proc, timeout=3 * WAIT):
    """SIGTERM, then the exit status."""
    proc.send_signal(signal.SIGTERM)
    return proc.wait(timeout=timeout)


def log_lines(path):
    try:
        with open(path, "rb") as f:
            return f.read().splitlines()
    except FileNotFoundError:
        return []


def unlink_quietly(path):
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass
