"""The process's life cycle: the graceful stop (-drain-timeout), a restart
under socket activation that loses no request, the access log's reopen on
SIGUSR1, the signals that keep their usual effect, readiness notification to
a service manager (NOTIFY_SOCKET) and the socket file's group.

Every wait is bounded; the drain's own times are short (about a second)."""
import grp
import os
import re
import signal
import socket
import stat
import threading
import time

import pytest

import restart_load
from conftest import BIN, LOG_PREFIX, WAIT, poll
from harness import (ScriptedUpstream, connect, header_value, read_answer, read_head, read_to_end,
                     road_script, take_body, take_head)

# One access-log line: nothing split, nothing glued together.
ACCESS_LINE = re.compile(rb'^- - - \[[^\]]+\] "[^"]*" \d{3} \d+ "[^"]*" "[^"]*" \d+\.\d{3} -$')


def holding_script(c, up):
    """Answers /hold/S after S seconds (the connection's end cuts it short),
    /switch with a 101 and then echoes raw bytes, anything else at once."""
    buf = bytearray()
    while True:
        head = take_head(c, buf)
        if head is None:
            return
        take_body(c, head, buf)
        up.record(head, b"")
        target = head.split(b" ", 2)[1]
        if target.startswith(b"/hold/"):
            c.settimeout(float(target[6:]))
            try:
                if c.recv(1) == b"":
                    return  # the proxy gave the request up
            except socket.timeout:
                pass
            c.settimeout(None)
        if target == b"/switch":
            c.sendall(b"HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\n"
                      b"Upgrade: test\r\n\r\n")
            while True:
                d = c.recv(65536)
                if not d:
                    return
                c.sendall(d)
        c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")


@pytest.fixture
def serving():
    """The upstream of harness.road_script: /blob/N, /echo and the rest."""
    u = ScriptedUpstream(road_script, backlog=256)
    yield u
    u.close()


@pytest.fixture
def holding():
    u = ScriptedUpstream(holding_script)
    yield u
    u.close()


def ask(sock, target, close=False):
    sock.sendall(b"GET %s HTTP/1.1\r\nHost: x\r\n%s\r\n"
                 % (target.encode(), b"Connection: close\r\n" if close else b""))


def ended_within(sock, bound):
    """Whether the peer ends the connection within bound seconds (no bytes)."""
    sock.settimeout(bound)
    try:
        return sock.recv(1) == b""
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


def held_requests(up, n):
    return poll(lambda: sum(h.startswith(b"GET /hold/") for h, _ in up.requests) >= n)


# ---------------------------------------------------------------- the drain

def test_drain_finishes_requests_in_flight_and_closes_idle_ones_at_once(start_udsgate, sock_dir,
                                                                        holding):
    sock = os.path.join(sock_dir, "d.sock")
    log = os.path.join(sock_dir, "access.log")
    p = start_udsgate(sock, "-drain-timeout", "5s", "-access-log", log, url=holding.url)
    idle = connect(sock)           # had its answer, now idle between requests
    ask(idle, "/a")
    head, _, _ = read_answer(idle)
    assert head.startswith(b"HTTP/1.1 200 ")
    busy = connect(sock)           # its answer comes about 1 s after the signal
    ask(busy, "/hold/1")
    fresh = connect(sock)          # connected, its first request not yet sent
    assert held_requests(holding, 1)
    t0 = time.monotonic()
    p.popen.send_signal(signal.SIGTERM)

    assert ended_within(idle, 0.5), "an idle kept connection was not closed at once"
    # Our own socket's file goes at once: the next instance may start, and
    # new clients are refused rather than left waiting.
    assert poll(lambda: not os.path.exists(sock), timeout=1.0)
    with pytest.raises(OSError):
        connect(sock)
    # The first request of a connection accepted before the signal is served.
    ask(fresh, "/b")
    head, _, _ = read_answer(fresh)
    assert head.startswith(b"HTTP/1.1 200 ") and header_value(head, "Connection") == "close"
    head, body, _ = read_answer(busy)
    assert head.startswith(b"HTTP/1.1 200 ") and body == b"ok"
    assert header_value(head, "Connection") == "close"
    status, _, err = p.wait()
    took = time.monotonic() - t0
    assert status == 0, err
    assert 0.5 < took < 4.0, took
    assert not LOG_PREFIX.search(err), err
    # Every request has its line, written out before the exit.
    lines = restart_load.log_lines(log)
    assert sorted(re.search(rb'"GET (\S+) ', l).group(1) for l in lines) == [b"/a", b"/b", b"/hold/1"]


def test_drain_that_outlasts_its_time_ends_at_the_time(start_udsgate, sock_dir, holding):
    sock = os.path.join(sock_dir, "t.sock")
    log = os.path.join(sock_dir, "access.log")
    p = start_udsgate(sock, "-drain-timeout", "1s", "-write-timeout", "0", "-access-log", log,
                      url=holding.url)
    busy = connect(sock)
    ask(busy, "/hold/30")
    switched = connect(sock)
    switched.sendall(b"GET /switch HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: test\r\n\r\n")
    head, rest = read_head(switched)
    assert head.startswith(b"HTTP/1.1 101 ") and rest == b""
    assert held_requests(holding, 1)
    t0 = time.monotonic()
    p.popen.send_signal(signal.SIGTERM)
    # The relayed switch keeps working while the drain runs...
    switched.sendall(b"ping")
    switched.settimeout(WAIT)
    assert switched.recv(16) == b"ping"
    # ...and it is cut at the end, with the request that was still waiting.
    assert read_to_end(busy) == b""
    assert ended_within(switched, WAIT)
    status, _, err = p.wait()
    took = time.monotonic() - t0
    assert status == 0, err
    assert 0.9 < took < 2.5, took
    # The request and the switch that the cut ended say so in their lines.
    lines = restart_load.log_lines(log)
    assert len(lines) == 2 and all(l.endswith(b" drain") for l in lines), lines


def test_second_signal_ends_at_once(start_udsgate, sock_dir, holding):
    sock = os.path.join(sock_dir, "s.sock")
    p = start_udsgate(sock, "-drain-timeout", "30s", url=holding.url)
    busy = connect(sock)
    ask(busy, "/hold/30")
    assert held_requests(holding, 1)
    p.popen.send_signal(signal.SIGTERM)
    assert poll(lambda: not os.path.exists(sock), timeout=WAIT)  # the drain runs
    t0 = time.monotonic()
    p.popen.send_signal(signal.SIGINT)
    status, _, _ = p.wait()
    assert status == -signal.SIGINT
    assert time.monotonic() - t0 < 2.0


@pytest.mark.parametrize("args,sig", [
    ([], signal.SIGTERM),                                 # no drain: the signal ends it
    ([], signal.SIGINT),
    (["-access-log", "-"], signal.SIGUSR1),               # no log file to reopen
    ([], signal.SIGUSR1),
    (["-drain-timeout", "5s", "-access-log", "LOG"], signal.SIGHUP),
    (["-drain-timeout", "5s", "-access-log", "LOG"], signal.SIGUSR2),
], ids=["TERM", "INT", "USR1-stdout", "USR1", "HUP", "USR2"])
def test_signals_without_their_option_keep_their_usual_effect(start_udsgate, sock_dir, upstream,
                                                             args, sig):
    sock = os.path.join(sock_dir, "u.sock")
    args = [os.path.join(sock_dir, "a.log") if a == "LOG" else a for a in args]
    p = start_udsgate(sock, *args, url=upstream.url)
    p.popen.send_signal(sig)
    status, _, _ = p.wait()
    assert status == -sig
    assert stat.S_ISSOCK(os.lstat(sock).st_mode)  # left for the next start to replace


# ---------------------------------------------------------------- a restart

def test_restart_under_socket_activation_loses_no_request(sock_dir, serving):
    """Kept-connection and new-connection clients, GET and bodies both ways,
    in a loop while the instance on the inherited socket is replaced three
    times: every request is answered, every answer has its log line."""
    up = serving
    path = os.path.join(sock_dir, "act.sock")
    log = os.path.join(sock_dir, "access.log")
    ls = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    ls.bind(path)
    ls.listen(128)
    args = ["-unix", path, "-url", up.url, "-drain-timeout", "10s", "-access-log", log,
            "-read-timeout", "10s", "-write-timeout", "10s", "-upstream-idle", "16"]
    err_path = os.path.join(sock_dir, "err.txt")
    err = open(err_path, "wb")

    def stderr():
        with open(err_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    proc = restart_load.start_activated(ls, BIN, args, err)
    load = restart_load.Load(path, keep=4, new=4, post_size=256 * 1024, get_size=128 * 1024)
    statuses = []
    try:
        for _ in range(3):
            assert restart_load.wait_for_answers(load.tally, 30), stderr()
            statuses.append(restart_load.stop_instance(proc))
            proc = restart_load.start_activated(ls, BIN, args, err)
        assert restart_load.wait_for_answers(load.tally, 30), stderr()
    finally:
        tally = load.stop()
        statuses.append(restart_load.stop_instance(proc))
        err.close()
        ls.close()
    assert tally.failures == 0, (tally.failed, stderr())
    assert statuses == [0] * 4 and stderr() == "", (statuses, stderr())
    # Kept connections were told to close by the stopping instances.
    assert tally.closes > 0
    lines = restart_load.log_lines(log)
    assert len(lines) == tally.ok and all(ACCESS_LINE.match(l) for l in lines)


# ---------------------------------------------------------------- the access log's reopen

def test_reopen_on_sigusr1_loses_and_splits_no_line(start_udsgate, sock_dir, serving):
    sock = os.path.join(sock_dir, "r.sock")
    log = os.path.join(sock_dir, "access.log")
    p = start_udsgate(sock, "-drain-timeout", "5s", "-access-log", log, url=serving.url)
    load = restart_load.Load(sock, keep=3, new=1, post_size=100, get_size=100)
    rotated = []
    try:
        for i in range(4):
            assert restart_load.wait_for_answers(load.tally, 100)
            old = "%s.%d" % (log, i)
            assert poll(lambda: os.path.exists(log))  # the lines written so far went there
            os.rename(log, old)
            rotated.append(old)
            p.popen.send_signal(signal.SIGUSR1)
            assert poll(lambda: os.path.exists(log)), "not reopened"
        assert restart_load.wait_for_answers(load.tally, 100)
    finally:
        tally = load.stop()
    p.popen.send_signal(signal.SIGTERM)
    status, _, err = p.wait()
    assert status == 0 and err == b""
    assert tally.failures == 0, tally.failed
    per_file = [restart_load.log_lines(f) for f in rotated + [log]]
    assert all(per_file), [len(x) for x in per_file]  # every file got lines
    lines = [l for x in per_file for l in x]
    assert len(lines) == tally.ok
    bad = [l for l in lines if not ACCESS_LINE.match(l)]
    assert not bad, bad[:3]


def test_reopen_failure_keeps_the_old_file(start_udsgate, sock_dir, upstream):
    d = os.path.join(sock_dir, "logs")
    os.mkdir(d)
    log = os.path.join(d, "access.log")
    sock = os.path.join(sock_dir, "f.sock")
    p = start_udsgate(sock, "-drain-timeout", "5s", "-access-log", log, url=upstream.url)
    os.rename(log, log + ".1")
    os.rename(d, d + "-gone")  # the path names nothing any more
    p.popen.send_signal(signal.SIGUSR1)
    assert poll(lambda: b"access log: reopen " in p.stderr()), p.stderr()
    line = p.stderr().decode()
    assert LOG_PREFIX.match(p.stderr())
    assert "access log: reopen %s: no such file or directory" % log in line
    s = connect(sock)
    ask(s, "/x", close=True)
    assert read_answer(s)[0].startswith(b"HTTP/1.1 200 ")
    p.popen.send_signal(signal.SIGTERM)
    assert p.wait()[0] == 0
    assert len(restart_load.log_lines(os.path.join(d + "-gone", "access.log.1"))) == 1


# ---------------------------------------------------------------- readiness

def test_notify_socket_hears_ready_and_stopping(start_udsgate, sock_dir, upstream):
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    notify = os.path.join(sock_dir, "notify")
    listener.bind(notify)
    listener.settimeout(WAIT)
    sock = os.path.join(sock_dir, "n.sock")
    p = start_udsgate(sock, "-drain-timeout", "2s", url=upstream.url, wait=False,
                      env={"NOTIFY_SOCKET": notify})
    msg = listener.recv(4096)
    assert msg.split(b"\n") == [b"READY=1"]
    # Ready means the socket accepts now, without waiting for anything.
    s = connect(sock)
    ask(s, "/", close=True)
    assert read_answer(s)[0].startswith(b"HTTP/1.1 200 ")
    p.popen.send_signal(signal.SIGTERM)
    assert listener.recv(4096).split(b"\n") == [b"STOPPING=1"]
    assert p.wait()[0] == 0
    listener.close()


# ---------------------------------------------------------------- the socket's group

def other_group():
    """A group of the database that is not the process's own."""
    for g in grp.getgrall():
        if g.gr_gid != os.getgid():
            return g
    pytest.skip("no second group in the group database")


@pytest.mark.parametrize("value", ["NAME", "NUMBER", "54321", ""])
def test_socket_group_is_in_place_before_the_first_connection(start_udsgate, sock_dir, upstream,
                                                             value):
    g = other_group()
    want = {"NAME": g.gr_gid, "NUMBER": g.gr_gid, "54321": 54321, "": os.getgid()}[value]
    value = {"NAME": g.gr_name, "NUMBER": str(g.gr_gid)}.get(value, value)
    sock = os.path.join(sock_dir, "g.sock")
    start_udsgate(sock, "-socket-group", value, "-socket-mode", "660", url=upstream.url,
                  quiet=True)
    st = os.lstat(sock)
    assert (st.st_gid, stat.S_IMODE(st.st_mode)) == (want, 0o660)


def test_unknown_socket_group_is_a_usage_error(run_udsgate, sock_dir):
    sock = os.path.join(sock_dir, "x.sock")
    status, out, err = run_udsgate(["-unix", sock, "-socket-group", "no-such-group-here"])
    assert status == 2 and out == b""
    assert err.startswith(b'invalid value "no-such-group-here" for flag -socket-group: '
                          b'unknown group\nUsage of ')
    assert not os.path.exists(sock)


def test_socket_group_the_process_may_not_give(run_udsgate, sock_dir):
    """Not root and not a member: the chown fails, start-up ends with the
    listen error and no socket file is left."""
    g = other_group()
    nobody = 65534
    os.chmod(sock_dir, 0o777)
    sock = os.path.join(sock_dir, "n.sock")

    def drop():
        os.setgroups([])
        os.setgid(nobody)
        os.setuid(nobody)

    if g.gr_gid == nobody:
        pytest.skip("the other group is nobody's own")
    status, _, err = run_udsgate(["-unix", sock, "-socket-group", str(g.gr_gid)], preexec_fn=drop)
    assert status == 1
    m = LOG_PREFIX.match(err)
    assert m and err[m.end():] == b"listen unix %s: chown: operation not permitted\n" % sock.encode()
    assert not os.path.exists(sock)
