"""Who is calling, with real clients under other users: -peer-header tells
the upstream the connecting process's uid, gid and pid (a client's own header
of that name never passes), -allow-uid and -allow-gid fence the socket
(403, a held-back log line, nothing to the upstream), also an abstract one
that has no file permissions at all.

Clients run as other users through setpriv (util-linux); the tests need root
for that and are skipped without it.
"""
import os
import re
import subprocess
import time

import pytest

from conftest import WAIT, ScriptedUpstream, poll
from harness import UPGRADE, header_lines, serve_fixed, ok_answer

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="needs root to run clients as other users")

SETPRIV = "/usr/bin/setpriv"

# Sends stdin on the socket, reads until `until` has arrived (or the end),
# prints its own pid on the first line and then the bytes received.
CLIENT = r"""
import os, socket, sys
path, until = sys.argv[1], sys.argv[2].encode()
data = sys.stdin.buffer.read()
s = socket.socket(socket.AF_UNIX)
s.settimeout(%r)
try:
    s.connect("\0" + path[1:] if path.startswith("@") else path)
except OSError as e:
    print("connect failed: %%s" %% os.strerror(e.errno))
    sys.exit(3)
if not data:
    print(os.getpid())
    sys.exit(0)
s.sendall(data)
buf = b""
while not (until and until in buf):
    try:
        b = s.recv(65536)
    except ConnectionResetError:
        break
    if not b:
        break
    buf += b
sys.stdout.buffer.write(b"%%d\n" %% os.getpid() + buf)
""" % WAIT

REQ = b"GET /who HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
REFUSAL = re.compile(r"refused connection from uid (\d+) \(pid (\d+)\): not allowed by -allow-uid or "
                     r"-allow-gid(?:; (\d+) more held back since the last line for this user)?\n")


def as_user(sock, data, user=None, until=b""):
    """Runs the client as user (uid, gid, supplementary groups or None), or
    as ourselves; returns (pid, bytes received) or (None, failure text)."""
    argv = ["/usr/bin/python3", "-c", CLIENT, sock, until.decode()]
    if user is not None:
        uid, gid, groups = user
        argv = [SETPRIV, "--reuid=%d" % uid, "--regid=%d" % gid] + (
            ["--groups=" + ",".join(map(str, groups))] if groups else ["--clear-groups"]) + argv
    r = subprocess.run(argv, input=data, capture_output=True, timeout=WAIT + 5)
    if r.returncode != 0:
        return None, r.stdout.decode() + r.stderr.decode()
    pid, _, rest = r.stdout.partition(b"\n")
    return int(pid), rest


@pytest.fixture
def open_dir(sock_dir):
    # Other users must reach the socket: the directory lets them search it.
    os.chmod(sock_dir, 0o755)
    return sock_dir


@pytest.fixture
def recorder():
    """An upstream that records every head: 200 "ok", or 101 for an upgrade."""
    def answer(head, body):
        if b"\r\nUpgrade: websocket" in head:
            return (b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                    b"Connection: Upgrade\r\n\r\n")
        return ok_answer()
    u = ScriptedUpstream(serve_fixed(answer))
    yield u
    u.close()


def peer_lines(head):
    return [v.encode("latin-1") for n, v in header_lines(head) if n.lower() == "x-peer"]


ALICE = (4101, 4201, None)          # uid 4101, group 4201, no other groups
BOB = (4102, 4202, None)
BOB_IN_APP = (4102, 4202, [4301])   # a member of group 4301
BOB_AS_APP = (4102, 4301, None)     # 4301 as its own group
CAROL = (4103, 4203, None)


@pytest.mark.parametrize("opts,user,admitted", [
    ([], ALICE, True),
    (["-allow-uid", "4101"], ALICE, True),
    (["-allow-uid", "4101"], BOB, False),
    (["-allow-uid", "4101,4102,root"], BOB, True),
    (["-allow-uid", "root"], None, True),
    (["-allow-uid", "root"], ALICE, False),
    (["-allow-gid", "4301"], BOB_IN_APP, True),
    (["-allow-gid", "4301"], BOB_AS_APP, True),
    (["-allow-gid", "4301"], BOB, False),
    # A user list does not look at groups.
    (["-allow-uid", "4101"], BOB_IN_APP, False),
    # Either list admits.
    (["-allow-uid", "4101", "-allow-gid", "4301"], ALICE, True),
    (["-allow-uid", "4101", "-allow-gid", "4301"], BOB_IN_APP, True),
    (["-allow-uid", "4101", "-allow-gid", "4301"], BOB, False),
    # The header and a list together.
    (["-allow-gid", "4201", "-peer-header", "X-Peer"], ALICE, True),
    (["-allow-gid", "4201", "-peer-header", "X-Peer"], BOB, False),
], ids=lambda v: "none" if v == [] else (" ".join(v) if isinstance(v, list) else str(v)))
def test_fence(start_udsgate, open_dir, recorder, opts, user, admitted):
    sock = os.path.join(open_dir, "f.sock")
    g = start_udsgate(sock, "-socket-mode", "0666", *opts, url=recorder.url, quiet=True)
    pid, got = as_user(sock, REQ + b"\r\n", user)
    assert pid is not None, got
    if admitted:
        assert got.startswith(b"HTTP/1.1 200 OK\r\n") and got.endswith(b"ok"), got
        assert poll(lambda: len(recorder.requests) == 1)
        assert REFUSAL.search(g.stderr().decode()) is None
        return
    assert got == (b"HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain; charset=utf-8\r\n"
                   b"Connection: close\r\n\r\n403 Forbidden"), got
    assert poll(lambda: REFUSAL.search(g.stderr().decode()))
    lines = list(REFUSAL.finditer(g.stderr().decode()))
    assert [(int(m.group(1)), int(m.group(2)), m.group(3)) for m in lines] == [(user[0], pid, None)]
    # The upstream never heard of it.
    assert recorder.conns == 0 and recorder.requests == []


@pytest.mark.parametrize("user", [ALICE, BOB_IN_APP, None])
def test_header_carries_the_peer_and_forgeries_never_pass(start_udsgate, open_dir, recorder, user):
    sock = os.path.join(open_dir, "h.sock")
    start_udsgate(sock, "-socket-mode", "0666", "-peer-header", "x-peer", url=recorder.url,
                  quiet=True)
    forged = (b"X-Peer: uid=0;gid=0;pid=1\r\nx-peer: uid=0\r\nX-PEER: uid=0\r\n"
              b"Connection: close, X-Peer\r\n")
    pid, got = as_user(sock, REQ + forged + b"\r\n", user)
    assert pid is not None, got
    assert got.startswith(b"HTTP/1.1 200 OK\r\n"), got
    assert poll(lambda: len(recorder.requests) == 1)
    head = recorder.requests[0][0]
    uid, gid = (user[0], user[1]) if user else (os.getuid(), os.getgid())
    assert peer_lines(head) == [b"uid=%d;gid=%d;pid=%d" % (uid, gid, pid)], head


def test_without_the_option_a_clients_header_passes(start_udsgate, open_dir, recorder):
    sock = os.path.join(open_dir, "n.sock")
    start_udsgate(sock, "-socket-mode", "0666", url=recorder.url, quiet=True)
    pid, got = as_user(sock, REQ + b"X-Peer: uid=0\r\n\r\n", ALICE)
    assert got.startswith(b"HTTP/1.1 200 OK\r\n"), got
    assert poll(lambda: len(recorder.requests) == 1)
    assert peer_lines(recorder.requests[0][0]) == [b"uid=0"]


def test_protocol_switch_carries_the_header(start_udsgate, open_dir, recorder):
    sock = os.path.join(open_dir, "w.sock")
    start_udsgate(sock, "-socket-mode", "0666", "-peer-header", "X-Peer", url=recorder.url,
                  quiet=True)
    upgrade = UPGRADE.replace(b"\r\n\r\n", b"\r\nX-Peer: uid=0;gid=0;pid=1\r\n\r\n")
    pid, got = as_user(sock, upgrade, ALICE, until=b"\r\n\r\n")
    assert pid is not None, got
    assert got.startswith(b"HTTP/1.1 101 Switching Protocols\r\n"), got
    head = recorder.requests[0][0]
    assert b"\r\nUpgrade: websocket\r\n" in head
    assert peer_lines(head) == [b"uid=4101;gid=4201;pid=%d" % pid], head


def test_abstract_socket_is_fenced(start_udsgate, recorder):
    # An abstract name has no file and no permissions: the list is the fence.
    name = "@ug-peer-%d" % os.getpid()
    g = start_udsgate(name, "-allow-uid", "root", "-peer-header", "X-Peer", url=recorder.url,
                      quiet=True)
    pid, got = as_user(name, REQ + b"\r\n", ALICE)
    assert got.startswith(b"HTTP/1.1 403 Forbidden\r\n"), got
    assert poll(lambda: "refused connection from uid 4101 (pid %d)" % pid in g.stderr().decode())
    assert recorder.conns == 0
    pid, got = as_user(name, REQ + b"\r\n")
    assert got.startswith(b"HTTP/1.1 200 OK\r\n"), got
    assert poll(lambda: len(recorder.requests) == 1)
    assert peer_lines(recorder.requests[0][0]) == [b"uid=0;gid=%d;pid=%d" % (os.getgid(), pid)]


def test_socket_mode_fences_before_the_lists(start_udsgate, open_dir, recorder):
    # A user that the socket's mode keeps out never gets as far as the list.
    sock = os.path.join(open_dir, "m.sock")
    g = start_udsgate(sock, "-socket-mode", "0600", "-allow-uid", "4101", url=recorder.url,
                      quiet=True)
    pid, got = as_user(sock, REQ + b"\r\n", ALICE)
    assert pid is None and "connect failed: Permission denied" in got, got
    assert "refused" not in g.stderr().decode()


def test_refused_requests_of_every_kind_get_403_and_reach_nothing(start_udsgate, open_dir, recorder):
    sock = os.path.join(open_dir, "k.sock")
    g = start_udsgate(sock, "-socket-mode", "0666", "-allow-uid", "4101", url=recorder.url,
                      quiet=True)
    forbidden = b"HTTP/1.1 403 Forbidden\r\n"
    for data in [
            b"OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n",               # answered by the proxy itself otherwise
            b"POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: 60000\r\n\r\n" + b"a" * 60000,
            b"POST /up HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n",
            b"GET / HTTP/1.1\r\nHost: x\r\nExpect: nonsense\r\n\r\n",  # 417 otherwise
            b"GET / HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n",           # 400 otherwise
            UPGRADE]:
        pid, got = as_user(sock, data, BOB, until=b"403 Forbidden\r\n\r\n403 Forbidden")
        assert got.startswith(forbidden) and got.endswith(b"403 Forbidden"), (data[:40], got)
    # A client that leaves before sending anything gets nothing, and nothing crashes.
    pid, got = as_user(sock, b"", BOB)
    assert pid is not None and got == b"", got
    assert recorder.conns == 0
    pid, got = as_user(sock, REQ + b"\r\n", ALICE)
    assert got.startswith(b"HTTP/1.1 200 OK\r\n"), got
    assert g.alive()


def test_refusal_lines_are_held_back_and_counted(start_udsgate, open_dir, recorder):
    sock = os.path.join(open_dir, "r.sock")
    g = start_udsgate(sock, "-socket-mode", "0666", "-allow-uid", "4101", url=recorder.url,
                      quiet=True)

    def refusals():
        return [m for m in REFUSAL.finditer(g.stderr().decode())]

    refused = 0
    for _ in range(8):
        pid, got = as_user(sock, REQ + b"\r\n", BOB)
        assert got.startswith(b"HTTP/1.1 403 Forbidden\r\n"), got
        refused += 1
    # Another user has a second of its own.
    pid, got = as_user(sock, REQ + b"\r\n", CAROL)
    assert got.startswith(b"HTTP/1.1 403 Forbidden\r\n"), got
    first = refusals()
    assert "refused connection from uid 4103 (pid %d)" % pid in g.stderr().decode()
    assert len(first) < refused + 1
    # Keep refusing until bob's next line is due (a second after its last one).
    lines_before = len([m for m in first if m.group(1) == "4102"])

    def next_line():
        nonlocal refused
        as_user(sock, REQ + b"\r\n", BOB)
        refused += 1
        return len(refusals()) > len(first)

    assert poll(next_line, timeout=WAIT, step=0.1)
    lines = refusals()
    assert len([m for m in lines if m.group(1) == "4102"]) > lines_before
    # Every refusal shows: as a line, or in the count of a later line.
    assert sum(1 + int(m.group(3) or 0) for m in lines) == refused + 1
    assert any(m.group(3) for m in lines)
    assert recorder.conns == 0


def test_access_log_shows_the_uid(start_udsgate, open_dir, recorder):
    sock = os.path.join(open_dir, "a.sock")
    log = os.path.join(open_dir, "access.log")
    start_udsgate(sock, "-socket-mode", "0666", "-allow-uid", "4101", "-access-log", log,
                  url=recorder.url, quiet=True)
    as_user(sock, REQ + b"\r\n", ALICE)
    as_user(sock, b"GET /no HTTP/1.1\r\nHost: x\r\n\r\n", BOB, until=b"403 Forbidden\r\n\r\n403 Forbidden")

    def lines():
        try:
            with open(log, "rb") as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    assert poll(lambda: len(lines()) == 2)
    got = sorted(lines())
    assert re.match(rb'^- - 4101 \[[^]]+\] "GET /who HTTP/1.1" 200 ', got[0]), got
    assert re.match(rb'^- - 4102 \[[^]]+\] "GET /no HTTP/1.1" 403 ', got[1]), got


@pytest.mark.parametrize("args,message", [
    (["-allow-uid", "no-such-user-ug22"],
     'invalid value "no-such-user-ug22" for flag -allow-uid: unknown user "no-such-user-ug22"'),
    (["-allow-gid", "root,no-such-group-ug22"],
     'invalid value "root,no-such-group-ug22" for flag -allow-gid: unknown group "no-such-group-ug22"'),
    (["-allow-uid="], 'invalid value "" for flag -allow-uid: empty list'),
    (["-peer-header", "X Peer"], 'invalid value "X Peer" for flag -peer-header: not a header name'),
])
def test_bad_values_end_start_up_with_the_usage_text(run_udsgate, sock_dir, args, message):
    sock = os.path.join(sock_dir, "b.sock")
    status, out, err = run_udsgate(["-unix", sock] + args)
    assert status == 2 and out == b""
    assert err.decode().startswith(message + "\nUsage of ")
    assert not os.path.exists(sock)
