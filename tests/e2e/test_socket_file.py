"""The socket file at start-up: only a stale socket is ever cleared, a running
instance keeps its socket, and -socket-mode gives the file its rights before
the first connection can be accepted."""
import os
import signal
import socket
import stat

import pytest

from conftest import LOG_PREFIX, accepts, connect_unix, poll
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
    assert poll(lambda: accepts(path))
    s = connect_unix(path)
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
