"""Start-up as an operator meets it: the command line, the socket path, the
listener, log lines and the accept back-off, against the built binary."""
import datetime
import os
import re
import resource
import signal
import socket
import time

import pytest

from conftest import LOG_PREFIX, WAIT, accepts, connect_unix, poll
from harness import fd_count, read_to_end, settled_fd_count

ARGV0 = "/usr/local/bin/server"
USAGE = (b"Usage of " + ARGV0.encode() + b":\n"
         b"  -access-log string\n"
         b"    \tWrite a line per finished request to this file (- for standard output)\n"
         b"  -allow-gid string\n"
         b"    \tOnly members of these groups may connect: comma-separated names or numbers"
         b" (default: anyone the socket's permissions let in)\n"
         b"  -allow-uid string\n"
         b"    \tOnly these users may connect: comma-separated names or numbers"
         b" (default: anyone the socket's permissions let in)\n"
         b"  -drain-timeout duration\n"
         b"    \tTime open requests may take to finish after a termination signal"
         b" (default 0: end at once)\n"
         b"  -flush-interval duration\n"
         b"    \tLongest time answer bytes wait in the buffer before they are sent"
         b" (default 0: only event streams are sent at once)\n"
         b"  -header-timeout duration\n"
         b"    \tTime allowed to read a request head (default 20s)\n"
         b"  -idle-timeout duration\n"
         b"    \tTime a kept connection waits for its next request (default 30s)\n"
         b"  -max-connections int\n"
         b"    \tClient connections served at once; more wait to be accepted (default 0: no limit)\n"
         b"  -max-header-bytes int\n"
         b"    \tLargest request head accepted, in bytes (default 1048576)\n"
         b"  -peer-header string\n"
         b"    \tSend the connecting process's user, group and process ids to the upstream"
         b" in this header (default: none)\n"
         b"  -read-timeout duration\n"
         b"    \tTime allowed to read a request body, counted from the start of its head"
         b" (default 2s)\n"
         b"  -socket-group string\n"
         b"    \tGroup of the socket file, a name or a number (default: the process's group)\n"
         b"  -socket-mode string\n"
         b"    \tPermissions of the socket file, in octal (default: from the umask)\n"
         b"  -stall-timeout duration\n"
         b"    \tLongest pause allowed while a request body or an answer moves (default 0: none)\n"
         b"  -unix string\n    \tUnix socket to listen on\n"
         b"  -upstream-idle int\n    \tIdle upstream connections kept for reuse (default 2)\n"
         b"  -url string\n    \tURL to proxy to\n"
         b"  -version\n    \tPrint the version and exit\n"
         b"  -write-timeout duration\n"
         b"    \tTime allowed to write an answer, from the end of its request head"
         b" (default 3s)\n")


def one_log_line(stderr, message):
    """Asserts stderr is exactly one standard log line carrying message."""
    m = LOG_PREFIX.match(stderr)
    assert m, stderr
    assert stderr[m.end():] == message + b"\n", stderr


def entries(d):
    return sorted(n for n in os.listdir(d) if not n.startswith("ug-stderr-"))


# ------------------------------------------------------------- command line

# Arguments that end the run while parsing: (args, message line or None for help)
EXIT2 = [
    (["-h"], None),
    (["-help"], None),
    (["--help"], None),
    (["-help=1"], None),
    (["-unix", "/x", "--h"], None),
    (["-unix"], b"flag needs an argument: -unix"),
    (["-unix", "/x", "-url"], b"flag needs an argument: -url"),
    (["-H"], b"flag provided but not defined: -H"),
    (["-Unix", "/x"], b"flag provided but not defined: -Unix"),
    (["-unix", "/x", "-v"], b"flag provided but not defined: -v"),
    (["--v=3"], b"flag provided but not defined: -v"),
    (["---unix"], b"bad flag syntax: ---unix"),
    (["-=x"], b"bad flag syntax: -=x"),
    # values that do not fit the option's type
    (["-unix", "/x", "-idle-timeout", "30"],
     b'invalid value "30" for flag -idle-timeout: parse error'),
    (["-header-timeout=-1s"], b'invalid value "-1s" for flag -header-timeout: value out of range'),
    (["-write-timeout", "3 s"], b'invalid value "3 s" for flag -write-timeout: parse error'),
    (["-read-timeout"], b"flag needs an argument: -read-timeout"),
    (["-socket-mode", "rw-------"], b'invalid value "rw-------" for flag -socket-mode: parse error'),
    (["-socket-mode", "4755"], b'invalid value "4755" for flag -socket-mode: value out of range'),
    (["-upstream-idle", "lots"], b'invalid value "lots" for flag -upstream-idle: parse error'),
    (["-upstream-idle=-2"], b'invalid value "-2" for flag -upstream-idle: value out of range'),
    (["-max-header-bytes", "2147483648"],
     b'invalid value "2147483648" for flag -max-header-bytes: value out of range'),
    (["-max-connections", "ten"], b'invalid value "ten" for flag -max-connections: parse error'),
    (["-version=maybe"], b'invalid value "maybe" for flag -version: parse error'),
    (["-version", "-bogus"], b"flag provided but not defined: -bogus"),
]


@pytest.mark.parametrize("args,message", EXIT2, ids=[" ".join(a) for a, _ in EXIT2])
def test_command_line_exit_2(run_udsgate, sock_dir, args, message):
    status, out, err = run_udsgate(args, argv0=ARGV0, cwd=sock_dir)
    assert status == 2
    assert out == b""
    assert err == (message + b"\n" if message else b"") + USAGE
    assert entries(sock_dir) == []


VERSION = re.compile(rb"^udsgate \d+\.\d+\.\d+\n$")


@pytest.mark.parametrize("args", [["-version"], ["--version"], ["-version=true"],
                                  ["-unix", "/nonexistent/dir/x.sock", "-version"]])
def test_version_printed_on_stdout(run_udsgate, sock_dir, args):
    status, out, err = run_udsgate(args, cwd=sock_dir)
    assert status == 0
    assert VERSION.match(out), out
    assert err == b""
    assert entries(sock_dir) == []


def test_version_switch_turned_off_changes_nothing(run_udsgate, sock_dir):
    status, out, err = run_udsgate(["-version=false"], cwd=sock_dir)
    assert status == 1 and out == b""
    one_log_line(err, b"sock argument required")


# Arguments that parse but leave the socket path empty.
NO_SOCK = [[], ["-unix="], ["--unix="], ["foo", "-unix", "/x"], ["--", "-unix", "/x"],
           ["-", "-unix", "/x"], ["-url", "http://127.0.0.1:1"]]


@pytest.mark.parametrize("args", NO_SOCK, ids=[" ".join(a) or "none" for a in NO_SOCK])
def test_missing_socket_path(run_udsgate, sock_dir, args):
    status, out, err = run_udsgate(args, cwd=sock_dir)
    assert status == 1
    assert out == b""
    one_log_line(err, b"sock argument required")
    assert entries(sock_dir) == []  # nothing created


# Arguments that set the socket path: (args with {d} for the directory, path served)
SOCK_SET = [
    (["-unix", "{d}/a.sock"], "{d}/a.sock"),
    (["--unix", "{d}/a.sock"], "{d}/a.sock"),
    (["-unix={d}/a.sock"], "{d}/a.sock"),
    (["--unix={d}/a.sock"], "{d}/a.sock"),
    (["-unix", "{d}/a", "-unix", "{d}/b"], "{d}/b"),
    (["-unix={d}/a=b"], "{d}/a=b"),
    (["-unix", "{d}/x", "foo", "-url", "ftp://ignored"], "{d}/x"),
    (["-unix", "-url"], "{d}/-url"),
]


@pytest.mark.parametrize("args,path", SOCK_SET, ids=[" ".join(a) for a, _ in SOCK_SET])
def test_socket_path_from_arguments(start_udsgate, sock_dir, args, path):
    p = start_udsgate(argv=[a.format(d=sock_dir) for a in args],
                      wait_for=path.format(d=sock_dir), cwd=sock_dir)
    assert p.alive()
    assert entries(sock_dir) == [os.path.basename(path)]
    assert p.stderr() == b""


# ------------------------------------------------------------- socket path

def test_stale_socket_replaced_and_left_after_signal(start_udsgate, sock_dir):
    path = os.path.join(sock_dir, "app.sock")
    # a socket file whose owner is gone, as a killed run leaves it
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.bind(path)
    s.close()
    assert not accepts(path)
    p = start_udsgate(path)
    p.kill(signal.SIGTERM)
    assert p.popen.returncode == -signal.SIGTERM
    assert p.stderr() == b""
    assert os.path.exists(path)  # a signal leaves the file for the next start
    start_udsgate(path)
    assert accepts(path)


def test_directory_at_path_refused(run_udsgate, sock_dir):
    path = os.path.join(sock_dir, "d")
    os.mkdir(path)
    status, out, err = run_udsgate(["-unix", path])
    assert status == 1 and out == b""
    one_log_line(err, b"remove " + path.encode() + b": is a directory")
    assert os.path.isdir(path)


def test_missing_directory(run_udsgate, sock_dir):
    path = os.path.join(sock_dir, "missing", "app.sock")
    status, out, err = run_udsgate(["-unix", path])
    assert status == 1 and out == b""
    one_log_line(err, b"listen unix " + path.encode() + b": bind: no such file or directory")


def fill_path(d, size):
    return os.path.join(d, "s" * (size - len(d) - 1))


def test_path_of_107_bytes_works(start_udsgate, sock_dir):
    path = fill_path(sock_dir, 107)
    assert len(path.encode()) == 107
    start_udsgate(path)
    assert os.path.exists(path)


def test_path_of_108_bytes_refused(run_udsgate, sock_dir):
    path = fill_path(sock_dir, 108)
    status, _, err = run_udsgate(["-unix", path])
    assert status == 1
    one_log_line(err, b"listen unix " + path.encode() + b": bind: invalid argument")
    assert not os.path.exists(path)


def abstract_name(size):
    """An abstract name of size bytes, the at sign included, unique to this
    run."""
    head = "@ug-%d-%d-" % (os.getpid(), size)
    return head + "a" * (size - len(head))


def test_abstract_name_of_108_bytes_works(start_udsgate, sock_dir):
    # No terminating zero byte: "@" and 107 bytes fill the whole address.
    name = abstract_name(108)
    p = start_udsgate(name, cwd=sock_dir)
    assert entries(sock_dir) == []
    assert not accepts(name[:-1])  # the name is bound exactly, not padded
    s = connect_unix(name)
    s.sendall(b"OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n")
    assert s.recv(65536).startswith(b"HTTP/1.1 200 OK\r\n")
    s.close()
    assert p.stderr() == b""


def test_abstract_name_of_109_bytes_refused(run_udsgate, sock_dir):
    name = abstract_name(109)
    status, _, err = run_udsgate(["-unix", name], cwd=sock_dir)
    assert status == 1
    one_log_line(err, b"listen unix " + name.encode() + b": bind: invalid argument")
    assert entries(sock_dir) == []


def test_abstract_name_leaves_no_file(start_udsgate, sock_dir):
    name = "@ug-test-%d-%d" % (os.getpid(), id(sock_dir))
    p = start_udsgate(name, cwd=sock_dir)
    assert accepts(name)
    assert entries(sock_dir) == []
    p.kill()
    assert entries(sock_dir) == []
    assert not accepts(name)


def test_relative_path_lands_in_working_directory(start_udsgate, sock_dir):
    os.mkdir(os.path.join(sock_dir, "sub"))
    start_udsgate("sub/rel.sock", cwd=sock_dir)
    assert os.path.exists(os.path.join(sock_dir, "sub", "rel.sock"))
    assert accepts(os.path.join(sock_dir, "sub", "rel.sock"))


# ------------------------------------------------------------- log lines

def zone_offset(name):
    try:
        from zoneinfo import ZoneInfo
        return datetime.datetime.now(ZoneInfo(name)).utcoffset()
    except Exception:
        return None


TZ_CASES = [("UTC", datetime.timedelta(0)), ("", datetime.timedelta(0)),
            ("No/Such_Zone", datetime.timedelta(0)), ("Asia/Tokyo", datetime.timedelta(hours=9)),
            ("America/Caracas", zone_offset("America/Caracas"))]


@pytest.mark.parametrize("tz,offset", TZ_CASES, ids=[t or "empty" for t, _ in TZ_CASES])
def test_log_prefix_follows_tz(run_udsgate, tz, offset):
    if offset is None or (tz and "/" in tz and tz != "No/Such_Zone"
                          and not os.path.exists("/usr/share/zoneinfo/" + tz)):
        pytest.skip("zone data not installed")
    before = datetime.datetime.utcnow().replace(microsecond=0)
    status, _, err = run_udsgate([], env={"TZ": tz})
    after = datetime.datetime.utcnow()
    assert status == 1
    m = LOG_PREFIX.match(err)
    assert m, err
    stamp = datetime.datetime(*map(int, m.groups())) - offset
    assert before - datetime.timedelta(seconds=1) <= stamp <= after, (err, before, after)


def test_log_line_to_pipe_without_reader_ends_like_sigpipe(sock_dir):
    import subprocess
    from conftest import BIN
    r, w = os.pipe()
    os.close(r)
    try:
        p = subprocess.run([BIN], stderr=w, stdout=subprocess.DEVNULL,
                           stdin=subprocess.DEVNULL, timeout=WAIT)
    finally:
        os.close(w)
    assert p.returncode == -signal.SIGPIPE


# ------------------------------------------------------------- -url

BAD_URLS = ["ftp://x", "http://", "127.0.0.1:8080", "http://h:0", "http://h:70000",
            "http://h:8x", "https://h", "http://u@h/", "http://a b/", "%zz"]


@pytest.mark.parametrize("value", BAD_URLS)
def test_bad_url_refused_before_anything_is_removed(run_udsgate, sock_dir, value):
    path = os.path.join(sock_dir, "keep.sock")
    open(path, "w").close()
    status, out, err = run_udsgate(["-unix", path, "-url", value])
    assert status == 1 and out == b""
    one_log_line(err, b'invalid -url "' + value.encode() + b'": want http://host[:port][/path]')
    assert os.path.exists(path)


@pytest.mark.parametrize("value", ["", "http://127.0.0.1:8080", "http://localhost:9/base?x=1",
                                   "HTTP://[::1]"])
def test_good_url_serves(start_udsgate, sock_dir, value):
    path = os.path.join(sock_dir, "u.sock")
    p = start_udsgate(path, url=value)
    assert p.alive()
    assert p.stderr() == b""


def exchange(path, request):
    """Sends one raw request and reads the answer until the proxy closes."""
    s = connect_unix(path)
    s.sendall(request)
    data = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
    s.close()
    return data


@pytest.mark.parametrize("host,base,want", [
    ("127.0.0.1", "", b"GET /x?y=1 HTTP/1.1\r\n"),
    ("127.0.0.1", "/base/?q=1", b"GET /base/x?q=1&y=1 HTTP/1.1\r\n"),
    ("localhost", "", b"GET /x?y=1 HTTP/1.1\r\n"),  # looked up once at start-up
])
def test_url_selects_upstream(start_udsgate, sock_dir, upstream, host, base, want):
    path = os.path.join(sock_dir, "up.sock")
    start_udsgate(path, url="http://%s:%d%s" % (host, upstream.port, base))
    answer = exchange(path, b"GET /x?y=1 HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n")
    assert answer.startswith(b"HTTP/1.1 200 OK\r\n"), answer
    assert answer.endswith(b"\r\n\r\nok")
    assert len(upstream.requests) == 1
    head = upstream.requests[0][0]
    assert head.startswith(want), head
    assert b"\r\nHost: h\r\n" in head


# ------------------------------------------------------------- accept back-off

BACKOFF = re.compile(
    rb"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} http: Accept error: accept unix (.*): accept4: "
    rb"too many open files; retrying in (\d+ms|1s)\n$")
DOUBLING = [b"5ms", b"10ms", b"20ms", b"40ms", b"80ms", b"160ms", b"320ms", b"640ms"]


def backoff_delays(p, path):
    out = []
    for line in p.lines():
        m = BACKOFF.match(line)
        if m:
            assert m.group(1) == path.encode()
            out.append(m.group(2))
    return out


def answered(sock):
    """Sends a request on a connection and reads its whole answer, which
    shows that the proxy has taken the connection up. The connection stays
    open and idle afterwards."""
    sock.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
    data = b""
    while not data.endswith(b"\r\n\r\nok"):
        chunk = sock.recv(65536)  # a time-out raises
        if not chunk:
            break
        data += chunk
    return data.startswith(b"HTTP/1.1 200 OK\r\n")


def all_threads_asleep(pid):
    """Every thread of the process waits in the kernel (state S)."""
    states = []
    for t in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/stat" % (pid, t)) as f:
                states.append(f.read().rsplit(")", 1)[1].split()[0])
        except OSError:
            pass
    return bool(states) and all(s == "S" for s in states)


def test_accept_backoff_doubles_and_resets(start_udsgate, sock_dir, upstream):
    path = os.path.join(sock_dir, "b.sock")
    # No probe connection: nothing may be running in the proxy while its
    # descriptors are short, other than the accept loop.
    p = start_udsgate(path, url=upstream.url, quiet=True)
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    held = []
    # One connection through the whole accept path first, answered by the
    # proxy itself and closed (no upstream connection stays behind), and all
    # of it over before descriptors are short: a UBSan build's dynamic type
    # checks open a pipe the first time they meet a type, and with no
    # descriptor left would report a false "invalid vptr".
    baseline = settled_fd_count(p.pid)
    with connect_unix(path) as warm:
        warm.sendall(b"OPTIONS * HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        assert read_to_end(warm).startswith(b"HTTP/1.1 200 ")
    assert poll(lambda: fd_count(p.pid) == baseline), (baseline, fd_count(p.pid))
    # Closed is not yet done with: the connection's objects go after its
    # socket. Every thread asleep twice in a row, a little apart, is.
    assert poll(lambda: all_threads_asleep(p.pid) and time.sleep(0.05) is None
                and all_threads_asleep(p.pid))
    try:
        # Descriptors 0, 1 and 2 are always open, so with a limit of 3 every
        # accept fails with EMFILE while the descriptors already open stay.
        resource.prlimit(p.pid, resource.RLIMIT_NOFILE, (3, hard))
        held.append(connect_unix(path))
        assert poll(lambda: len(backoff_delays(p, path)) >= 4), p.stderr()
        resource.prlimit(p.pid, resource.RLIMIT_NOFILE, (soft, hard))
        assert answered(held[-1])  # accepted once the limit is lifted
        # A second exchange on the same connection, so that nothing the proxy
        # does at the end of an exchange happens for the first time while
        # descriptors are short again (sanitizer runtimes need some then).
        assert answered(held[-1])
        delays = backoff_delays(p, path)
        assert delays == (DOUBLING + [b"1s"] * 20)[:len(delays)]

        # After a successful accept the back-off starts again from 5ms.
        resource.prlimit(p.pid, resource.RLIMIT_NOFILE, (3, hard))
        held.append(connect_unix(path))
        assert poll(lambda: len(backoff_delays(p, path)) >= len(delays) + 2), p.stderr()
        resource.prlimit(p.pid, resource.RLIMIT_NOFILE, (soft, hard))
        assert backoff_delays(p, path)[len(delays):len(delays) + 2] == [b"5ms", b"10ms"]
        assert answered(held[-1])
        assert p.alive(), (p.popen.poll(), p.stderr())
    finally:
        if p.alive():
            resource.prlimit(p.pid, resource.RLIMIT_NOFILE, (soft, hard))
        for s in held:
            s.close()
