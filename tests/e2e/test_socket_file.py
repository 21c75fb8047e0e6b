"""The socket file at start-up: only a stale socket is ever cleared, a running
instance keeps its socket, and -socket-mode gives the file its rights before
the first connection can be accepted."""
import os
import select
import signal
import socket
import stat
import subprocess
import sys

import pytest

from conftest import BIN, LOG_PREFIX, WAIT, accepts, connect_unix, poll
from harness import private_network, read_to_end


def one_log_line(stderr, message):
    m = LOG_PREFIX.match(stderr)
    assert m, stderr
    assert stderr[m.end():] == message + b"\n", stderr


def snapshot(path):
    st = os.lstat(path)
    return (st.st_ino, st.st_mode, st.st_size)


# ------------------------------------------------------------- what is left alone

def make_file(path):
    with open(path, "w") as f:
        f.write("keep me\n")


def make_symlink(path):
    make_file(path + ".target")
    os.symlink(path + ".target", path)


def make_dangling_symlink(path):
    os.symlink(path + ".nowhere", path)


def make_link_to_stale_socket(path):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.bind(path + ".sock")
    s.close()
    os.symlink(path + ".sock", path)


def make_fifo(path):
    os.mkfifo(path)


NOT_SOCKETS = [
    (make_file, b"a regular file"),
    (make_symlink, b"a symbolic link"),
    (make_dangling_symlink, b"a symbolic link"),
    (make_link_to_stale_socket, b"a symbolic link"),
    (make_fifo, b"a FIFO"),
]


@pytest.mark.parametrize("make,kind", NOT_SOCKETS, ids=[m.__name__[5:] for m, _ in NOT_SOCKETS])
def test_entry_that_is_not_a_socket_is_left_alone(run_udsgate, sock_dir, make, kind):
    path = os.path.join(sock_dir, "app.sock")
    make(path)
    before = snapshot(path)
    status, out, err = run_udsgate(["-unix", path])
    assert status == 1 and out == b""
    one_log_line(err, path.encode() + b" is " + kind + b", not a socket; it is left in place")
    assert snapshot(path) == before
    if os.path.isfile(path):
        with open(path) as f:
            assert f.read() == "keep me\n"


def test_device_is_left_alone(run_udsgate):
    before = snapshot("/dev/null")
    status, _, err = run_udsgate(["-unix", "/dev/null"])
    assert status == 1
    one_log_line(err, b"/dev/null is a character device, not a socket; it is left in place")
    assert snapshot("/dev/null") == before


# ------------------------------------------------------------- a running instance

def test_second_start_leaves_the_running_instance_its_socket(start_udsgate, run_udsgate,
                                                             sock_dir, upstream):
    path = os.path.join(sock_dir, "app.sock")
    first = start_udsgate(path, url=upstream.url)
    before = snapshot(path)
    status, out, err = run_udsgate(["-unix", path, "-url", upstream.url])
    assert status == 1 and out == b""
    one_log_line(err, b"socket " + path.encode()
                 + b" is in use by a running process; it is left in place")
    assert snapshot(path) == before
    # The first instance still serves on its socket.
    s = connect_unix(path)
    s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    data = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
    s.close()
    assert data.startswith(b"HTTP/1.1 200 OK\r\n"), data
    assert first.alive()
    assert first.stderr() == b""


def all_stopped(pid):
    """Whether every thread of the process is stopped by a signal."""
    try:
        tasks = os.listdir("/proc/%d/task" % pid)
        for t in tasks:
            with open("/proc/%d/task/%s/stat" % (pid, t)) as f:
                if f.read().rsplit(")", 1)[1].split()[0] != "T":
                    return False
        return bool(tasks)
    except OSError:
        return False


def test_busy_instance_keeps_its_socket_when_its_queue_is_full(start_udsgate, sock_dir):
    """A running instance that cannot accept just now (stopped, its listen
    queue full) still owns its socket: the probe of a second start gets
    EAGAIN, which is no refusal and so no sign of a stale socket."""
    path = os.path.join(sock_dir, "busy.sock")
    # In a namespace of its own whose cap is 1, the queue is full at once.
    first = start_udsgate(path, preexec_fn=private_network(somaxconn=1))
    queued = []
    os.kill(first.pid, signal.SIGSTOP)
    try:
        assert poll(lambda: all_stopped(first.pid))
        full = False
        for _ in range(8):
            c = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            c.setblocking(False)
            try:
                c.connect(path)
            except BlockingIOError:
                c.close()
                full = True
                break
            queued.append(c)
        assert full, "the listen queue took %d connections" % len(queued)
        before = snapshot(path)
        second = start_udsgate(path, wait=False)
        assert poll(lambda: not second.alive()), \
            "the second start took over the socket: %r" % second.stderr()
        status, out, err = second.wait()
        assert status == 1 and out == b""
        one_log_line(err, b"socket " + path.encode()
                     + b" is in use by a running process; it is left in place")
        assert snapshot(path) == before
    finally:
        os.kill(first.pid, signal.SIGCONT)
        for c in queued:
            c.close()
    # Resumed, the first instance serves on its socket as before (once it
    # has taken the queued connections). It has no route to an upstream in
    # its namespace: the answer of its own to OPTIONS * shows it serving.
    # Its queue holds one connection: a connect finds it full again while
    # an earlier probe waits there to be taken.
    conn = []

    def connected():
        try:
            conn.append(connect_unix(path))
            return True
        except BlockingIOError:
            return False

    assert poll(connected)
    s = conn[0]
    s.sendall(b"OPTIONS * HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    data = read_to_end(s)
    s.close()
    assert data.startswith(b"HTTP/1.1 200 OK\r\n"), data
    assert first.alive()
    assert first.stderr() == b""


def test_socket_of_another_listener_is_kept(run_udsgate, sock_dir):
    # Not one of ours at all: any process that accepts on the path owns it.
    path = os.path.join(sock_dir, "other.sock")
    other = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    other.bind(path)
    other.listen(1)
    try:
        status, _, err = run_udsgate(["-unix", path])
        assert status == 1
        one_log_line(err, b"socket " + path.encode()
                     + b" is in use by a running process; it is left in place")
        assert accepts(path)
    finally:
        other.close()


def test_stale_socket_is_replaced(start_udsgate, sock_dir):
    path = os.path.join(sock_dir, "stale.sock")
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.bind(path)
    s.close()
    assert not accepts(path)
    p = start_udsgate(path)  # waits until the path accepts
    assert stat.S_ISSOCK(os.lstat(path).st_mode)
    assert p.stderr() == b""


# ------------------------------------------------------------- -socket-mode

@pytest.mark.parametrize("umask,mode,want", [
    (0o022, "600", 0o600),
    (0o077, "0666", 0o666),   # wider than the umask allows: exactly as asked
    (0o000, "0660", 0o660),
    (0o027, "", 0o750),       # empty: from the umask, as without the option
    (0o002, None, 0o775),
])
def test_socket_mode(start_udsgate, sock_dir, umask, mode, want):
    path = os.path.join(sock_dir, "m.sock")
    args = [] if mode is None else ["-socket-mode", mode]
    seen = []

    def first_accept_mode():
        # The mode right after the first connection that succeeds: it must
        # already be the one asked for.
        try:
            connect_unix(path, 1.0).close()
        except OSError:
            return None
        seen.append(stat.S_IMODE(os.stat(path).st_mode))
        return True

    p = start_udsgate(path, *args, preexec_fn=lambda: os.umask(umask), wait=False)
    assert poll(lambda: first_accept_mode() or not p.alive()), p.stderr()
    assert p.alive(), p.stderr()
    assert seen[0] == want, oct(seen[0])
    assert stat.S_ISSOCK(os.stat(path).st_mode)


def test_socket_mode_on_abstract_name_is_ignored(start_udsgate, sock_dir):
    name = "@ug-mode-%d" % os.getpid()
    p = start_udsgate(name, "-socket-mode", "600", cwd=sock_dir)
    assert accepts(name)
    assert p.stderr() == b""


# ------------------------------------------------------------- who may connect

NOBODY = 65534

# A client under an unprivileged uid: connects to the path again and again
# (at most every millisecond) until its standard input is closed or readable
# or the bound passes, and prints how often each outcome came: "admitted", or
# the error name. It prints "ready" before the first attempt.
PROBE = r"""
import errno, select, socket, sys, time
path, bound = sys.argv[1], float(sys.argv[2])
seen = {}
print("ready", flush=True)
end = time.monotonic() + bound
while time.monotonic() < end:
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(1.0)
    try:
        s.connect(path)
        k = "admitted"
    except OSError as e:
        k = errno.errorcode.get(e.errno, str(e.errno))
    s.close()
    seen[k] = seen.get(k, 0) + 1
    if select.select([sys.stdin], [], [], 0.001)[0]:
        break
print(" ".join("%s=%d" % kv for kv in sorted(seen.items())), flush=True)
"""


def start_probe(path, bound, stdin):
    """The probing client as user nobody, once it is ready."""
    p = subprocess.Popen(["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups",
                          sys.executable, "-c", PROBE, path, str(bound)],
                         stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd="/",
                         bufsize=0)  # so that reading the first line takes no more
    ready, _, _ = select.select([p.stdout], [], [], WAIT)
    assert ready and p.stdout.readline() == b"ready\n", p.stderr.read()
    return p


def probe_outcomes(p):
    out, err = p.communicate(timeout=WAIT)
    assert p.returncode == 0, err
    return dict(kv.split("=") for kv in out.decode().split())


def reachable_dir(d):
    # Others may search the directory (not list it), so only the socket's
    # own mode decides.
    os.chmod(d, 0o711)


@pytest.mark.parametrize("umask,mode,admitted", [
    (0o000, "600", False),
    (0o000, "0660", False),   # nobody is not in the socket's group
    (0o077, "0602", True),    # writing is what connecting needs
    (0o077, "0666", True),
    (0o022, None, False),     # 0755 from the umask
])
def test_socket_mode_decides_whether_others_may_connect(start_udsgate, sock_dir, umask, mode,
                                                       admitted):
    reachable_dir(sock_dir)
    path = os.path.join(sock_dir, "who.sock")
    args = [] if mode is None else ["-socket-mode", mode]
    p = start_udsgate(path, *args, preexec_fn=lambda: os.umask(umask))
    seen = probe_outcomes(start_probe(path, WAIT, subprocess.DEVNULL))
    assert seen == ({"admitted": "1"} if admitted else {"EACCES": "1"})
    assert p.alive() and p.stderr() == b""


def answers_options(path):
    """Whether the proxy at path answers OPTIONS * now."""
    try:
        s = connect_unix(path, 2.0)
    except OSError:
        return False
    try:
        s.sendall(b"OPTIONS * HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        return read_to_end(s, 2.0).startswith(b"HTTP/1.1 200 OK\r\n")
    except OSError:
        return False
    finally:
        s.close()


def end_traced(tracer):
    """Kills the program that strace runs, then waits for strace (killed
    first, strace would leave its tracee running)."""
    if tracer.poll() is None:
        try:
            with open("/proc/%d/task/%d/children" % (tracer.pid, tracer.pid)) as f:
                children = [int(c) for c in f.read().split()]
        except OSError:
            children = []
        for c in children:
            os.kill(c, signal.SIGKILL)
    try:
        tracer.wait(timeout=WAIT)
    except subprocess.TimeoutExpired:
        tracer.kill()
        tracer.wait(timeout=WAIT)


def test_socket_mode_is_in_place_before_the_socket_listens(sock_dir):
    """Under strace, the exit of listen() is held back for 1.5 s: a socket
    that listens before it has its mode accepts, for all that time, anyone
    the umask lets in. A client under an unprivileged uid keeps trying from
    before the start until the proxy serves: it must never get in. The order
    of the calls is checked too."""
    reachable_dir(sock_dir)
    path = os.path.join(sock_dir, "early.sock")
    trace = os.path.join(sock_dir, "trace")
    probe = start_probe(path, 4 * WAIT, subprocess.PIPE)
    err = open(os.path.join(sock_dir, "stderr"), "wb")
    tracer = subprocess.Popen(
        ["strace", "-f", "-qq", "-o", trace, "-e", "trace=bind,listen,/chmod",
         "-e", "inject=listen:delay_exit=1500000", BIN, "-unix", path, "-socket-mode", "600"],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err,
        preexec_fn=lambda: os.umask(0))
    try:
        assert poll(lambda: answers_options(path) or tracer.poll() is not None, timeout=3 * WAIT)
        assert tracer.poll() is None, open(err.name, "rb").read()
        probe.stdin.write(b"stop\n")
        probe.stdin.flush()
        seen = probe_outcomes(probe)
        assert "admitted" not in seen, seen
        assert int(seen.get("EACCES", 0)) > 0, seen  # it tried while the socket was there
        with open(trace) as f:
            calls = [line.split(None, 1)[1] for line in f if path in line or "listen(" in line]
        # chmod or fchmodat, whichever the C library uses
        names = [c.split("(", 1)[0] for c in calls]
        assert len(names) == 3 and names[0] == "bind" and "chmod" in names[1] \
            and names[2] == "listen", calls
        assert '"%s", 0600)' % path in calls[1], calls
        assert calls[2].rstrip().endswith("(DELAYED)"), calls  # the hold-back took effect
        with open(err.name, "rb") as f:
            assert f.read() == b""
    finally:
        if probe.poll() is None:
            probe.kill()
            probe.communicate(timeout=WAIT)
        end_traced(tracer)
        err.close()
