"""Socket activation: a service manager opens the listening socket and passes
it as descriptor 3, naming the process in LISTEN_PID and the count in
LISTEN_FDS. The test plays the manager: it opens the socket itself, then
runs the binary through a small wrapper that puts the socket on descriptor 3,
sets LISTEN_PID to its own process id and execs (which keeps the id)."""
import os
import socket
import stat
import subprocess
import sys
import tempfile

import pytest

from conftest import BIN, LOG_PREFIX, WAIT, poll

# argv: fd-to-pass-or-"-" listen_pid("self" or a number) listen_fds binary args...
WRAPPER = r"""
import os, sys
fd, pid, fds = sys.argv[1], sys.argv[2], sys.argv[3]
if fd != "-":
    os.dup2(int(fd), 3)
    os.close(int(fd))
if pid != "unset":
    os.environ["LISTEN_PID"] = str(os.getpid()) if pid == "self" else pid
if fds != "unset":
    os.environ["LISTEN_FDS"] = fds
os.execv(sys.argv[4], sys.argv[4:])
"""


class Activated:
    def __init__(self, fd, args, pid="self", fds="1", cwd=None):
        self.err_file = tempfile.TemporaryFile()
        pass_fds = () if fd is None else (fd,)
        self.popen = subprocess.Popen(
            [sys.executable, "-c", WRAPPER, "-" if fd is None else str(fd), pid, fds, BIN] + args,
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=self.err_file,
            pass_fds=pass_fds, cwd=cwd)

    def stderr(self):
        self.err_file.seek(0)
        return self.err_file.read()

    def alive(self):
        return self.popen.poll() is None

    def wait(self):
        self.popen.communicate(timeout=WAIT)
        return self.popen.returncode

    def stop(self):
        if self.alive():
            self.popen.kill()
        self.popen.communicate(timeout=WAIT)
        self.err_file.close()


@pytest.fixture
def activated():
    procs = []

    def start(*a, **kw):
        p = Activated(*a, **kw)
        procs.append(p)
        return p

    yield start
    for p in procs:
        p.stop()


def listening_socket(path, mode=0o600):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.bind(path)
    if not path.startswith("\0"):
        os.chmod(path, mode)
    s.listen(16)
    return s


def accepts(path):
    """Whether something listens at path now."""
    c = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        c.connect(path)
        return True
    except OSError:
        return False
    finally:
        c.close()


def get(path):
    """One request on a fresh connection; the whole answer."""
    c = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    c.settimeout(WAIT)
    c.connect(path)
    c.sendall(b"GET /a HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    data = b""
    while True:
        chunk = c.recv(65536)
        if not chunk:
            break
        data += chunk
    c.close()
    return data


def fatal_line(p):
    assert p.wait() == 1
    err = p.stderr()
    m = LOG_PREFIX.match(err)
    assert m, err
    return err[m.end():]


def test_serves_on_the_inherited_socket_and_leaves_its_file(activated, sock_dir, upstream):
    path = os.path.join(sock_dir, "act.sock")
    ls = listening_socket(path, 0o640)
    before = os.lstat(path)
    p = activated(ls.fileno(), ["-unix", path, "-url", upstream.url, "-socket-mode", "666"])
    ls.close()  # the manager's copy is not needed for the test
    answer = get(path)
    assert answer.startswith(b"HTTP/1.1 200 OK\r\n"), (answer, p.stderr())
    assert upstream.requests and upstream.requests[0][0].startswith(b"GET /a HTTP/1.1\r\n")
    # The file is the manager's: neither replaced nor given another mode.
    after = os.lstat(path)
    assert (after.st_ino, stat.S_IMODE(after.st_mode)) == (before.st_ino, 0o640)
    assert p.alive() and p.stderr() == b""
    p.popen.terminate()
    p.popen.communicate(timeout=WAIT)
    assert os.path.exists(path)


def test_relative_path_matches_from_the_working_directory(activated, sock_dir, upstream):
    path = os.path.join(sock_dir, "rel.sock")
    ls = listening_socket(path)
    p = activated(ls.fileno(), ["-unix", "rel.sock", "-url", upstream.url], cwd=sock_dir)
    ls.close()
    assert get(path).startswith(b"HTTP/1.1 200 OK\r\n"), p.stderr()


def test_abstract_name(activated, upstream):
    name = "ug-act-%d" % os.getpid()
    ls = listening_socket("\0" + name)
    p = activated(ls.fileno(), ["-unix", "@" + name, "-url", upstream.url])
    ls.close()
    assert get("\0" + name).startswith(b"HTTP/1.1 200 OK\r\n"), p.stderr()


def test_other_path_is_refused(activated, sock_dir):
    path = os.path.join(sock_dir, "a.sock")
    other = os.path.join(sock_dir, "b.sock")
    ls = listening_socket(path)
    p = activated(ls.fileno(), ["-unix", other])
    assert fatal_line(p) == ("socket activation: descriptor 3 listens on %s, not on %s\n"
                             % (path, other)).encode()
    assert os.path.exists(path) and not os.path.exists(other)
    ls.close()


def not_listening(sock_dir):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.bind(os.path.join(sock_dir, "nl.sock"))
    return s


def datagram(sock_dir):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    s.bind(os.path.join(sock_dir, "dg.sock"))
    return s


def tcp(_):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind(("127.0.0.1", 0))
    s.listen(1)
    return s


class Pipe:
    def __init__(self, _):
        self.r, self.w = os.pipe()

    def fileno(self):
        return self.r

    def close(self):
        os.close(self.r)
        os.close(self.w)


@pytest.mark.parametrize("make", [not_listening, datagram, tcp, Pipe])
def test_descriptor_that_is_not_a_listening_unix_stream_socket(activated, sock_dir, make):
    obj = make(sock_dir)
    try:
        p = activated(obj.fileno(), ["-unix", os.path.join(sock_dir, "x.sock")])
        assert fatal_line(p) == b"socket activation: descriptor 3 is not a listening Unix stream socket\n"
    finally:
        obj.close()


def test_nothing_on_descriptor_3(activated, sock_dir):
    p = activated(None, ["-unix", os.path.join(sock_dir, "x.sock")])
    assert fatal_line(p) == b"socket activation: descriptor 3 is not a listening Unix stream socket\n"


@pytest.mark.parametrize("fds", ["2", "0", "x"])
def test_count_other_than_one_is_refused(activated, sock_dir, fds):
    path = os.path.join(sock_dir, "c.sock")
    ls = listening_socket(path)
    p = activated(ls.fileno(), ["-unix", path], fds=fds)
    assert fatal_line(p) == ('socket activation: LISTEN_FDS is "%s", want exactly 1 socket\n'
                             % fds).encode()
    ls.close()


@pytest.mark.parametrize("pid,fds", [("1", "1"), ("unset", "1"), ("self", "unset")])
def test_variables_not_naming_this_process_change_nothing(activated, sock_dir, upstream, pid, fds):
    # Descriptor 3 is a pipe here: without activation it is neither used
    # nor closed, and the socket is bound at the path as usual.
    r, w = os.pipe()
    path = os.path.join(sock_dir, "n.sock")
    try:
        p = activated(r, ["-unix", path, "-url", upstream.url], pid=pid, fds=fds)
        # The file appears at bind, a moment before the socket listens.
        assert poll(lambda: accepts(path) or not p.alive()), p.stderr()
        assert get(path).startswith(b"HTTP/1.1 200 OK\r\n"), p.stderr()
        assert os.readlink("/proc/%d/fd/3" % p.popen.pid).startswith("pipe:")
        assert p.stderr() == b""
    finally:
        os.close(w)
        try:
            os.close(r)
        except OSError:
            pass
