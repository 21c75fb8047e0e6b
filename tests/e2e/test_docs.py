"""The user documentation against the binary it describes: the manual page
is clean roff, every option the binary knows is documented with its exact
usage text, and the README's client examples work as printed."""
import os
import pwd
import re
import shutil
import subprocess

import pytest

from conftest import BIN, HERE, WAIT
from harness import CURL

SOURCE_DIR = os.path.abspath(os.path.join(HERE, "..", ".."))
MAN = os.path.join(SOURCE_DIR, "docs", "udsgate.1")
README = os.path.join(SOURCE_DIR, "README.md")
README_SOCK = "/tmp/app.sock"  # the socket path the README's examples use


def read(path):
    with open(path) as f:
        return f.read()


def usage_entries():
    """[(name, type word or "", usage text)] from the binary's -help."""
    r = subprocess.run([BIN, "-help"], capture_output=True, timeout=WAIT)
    assert r.returncode == 2
    text = r.stderr.decode()
    entries = re.findall(r"^  -(\S+)(?: (\S+))?\n    \t(.*)\n", text, re.M)
    assert entries and len(entries) == text.count("\n  -"), text
    return entries


def rendered_man():
    """The manual page as text on one line per paragraph, whitespace folded."""
    r = subprocess.run(["mandoc", "-T", "ascii", "-O", "width=1000", MAN], capture_output=True,
                       timeout=WAIT)
    assert r.returncode == 0, r.stderr
    text = re.sub(r".\x08", "", r.stdout.decode())  # drop overstrike bold/underline
    return " ".join(text.split())


def test_manual_page_lints_clean():
    r = subprocess.run(["mandoc", "-T", "lint", "-W", "all", MAN], capture_output=True,
                       timeout=WAIT)
    assert (r.returncode, r.stdout, r.stderr) == (0, b"", b"")


def test_every_option_documented_with_its_usage_text():
    man = rendered_man()
    readme = read(README)
    for name, kind, usage in usage_entries():
        # README: the usage block holds the entry exactly as the binary prints it.
        entry = "  -%s%s\n    \t%s\n" % (name, " " + kind if kind else "", usage)
        assert entry in readme, "README lacks the usage entry of -" + name
        # Manual page: the option is described and its usage text is quoted.
        assert re.search(r"^\.B[IR]? \\-%s\b" % re.escape(name.replace("-", "\\-")),
                         read(MAN), re.M), "manual page lacks -" + name
        assert usage in man, "manual page lacks the usage text of -%s: %r" % (name, usage)


def test_documented_version_is_the_project_version():
    with open(os.path.join(SOURCE_DIR, "CMakeLists.txt")) as f:
        version = re.search(r"project\(udsgate\s+VERSION\s+([0-9.]+)", f.read()).group(1)
    assert re.search(r'^\.TH UDSGATE 1 \S+ "udsgate %s"' % re.escape(version), read(MAN), re.M)
    assert re.findall(r"`udsgate ([0-9.]+)`", read(README)) == [version]


def snippet(lang, marker=README_SOCK):
    """The one example in lang that holds marker (the client examples: the
    socket path)."""
    blocks = re.findall(r"^```%s\n(.*?)^```" % lang, read(README), re.M | re.S)
    blocks = [b for b in blocks if marker in b]
    assert len(blocks) == 1, "README should have one %s example with %s" % (lang, marker)
    return blocks[0]


@pytest.fixture
def served(start_udsgate, upstream, sock_dir):
    sock = os.path.join(sock_dir, "r.sock")
    start_udsgate(sock, url=upstream.url)
    return sock, upstream


def test_readme_python_example(served):
    sock, upstream = served
    code = snippet("python").replace(README_SOCK, sock)
    r = subprocess.run(["/usr/bin/python3", "-c", code], capture_output=True, timeout=WAIT)
    assert (r.returncode, r.stdout) == (0, b"200 b'ok'\n"), r.stderr
    assert len(upstream.requests) == 1


def test_readme_node_example(served):
    node = shutil.which("node") or shutil.which("nodejs")
    if node is None:
        pytest.skip("no node")
    sock, upstream = served
    code = snippet("js").replace(README_SOCK, sock)
    r = subprocess.run([node, "-e", code], capture_output=True, timeout=WAIT)
    assert (r.returncode, r.stdout) == (0, b"200 ok\n"), r.stderr
    assert len(upstream.requests) == 1


def test_readme_wsgi_example_reads_the_peer_header(start_udsgate, sock_dir):
    """The WSGI application of "Who may connect", as the upstream of a udsgate
    with -peer-header X-Peer, greets the caller by its user."""
    code = snippet("python", "HTTP_X_PEER")
    serve = 'make_server("127.0.0.1", 8080, app).serve_forever()'
    assert serve in code
    code = code.replace(serve, '_s = make_server("127.0.0.1", 0, app)\nprint(_s.server_port, flush=True)\n'
                        '_s.serve_forever()')
    app = subprocess.Popen(["/usr/bin/python3", "-c", code], stdout=subprocess.PIPE,
                           stderr=subprocess.DEVNULL)
    try:
        port = int(app.stdout.readline())
        sock = os.path.join(sock_dir, "w.sock")
        start_udsgate(sock, "-peer-header", "X-Peer", url="http://127.0.0.1:%d" % port)
        r = subprocess.run([CURL, "-sS", "--max-time", str(WAIT), "--unix-socket", sock,
                            "-H", "X-Peer: uid=1", "http://localhost/"],
                           capture_output=True, timeout=WAIT + 5)
        name = pwd.getpwuid(os.getuid()).pw_name
        assert (r.returncode, r.stdout) == (0, b"hello %s (uid %d)\n" % (name.encode(), os.getuid())), r.stderr
    finally:
        app.kill()
        app.wait(WAIT)


def test_readme_curl_example(served):
    sock, upstream = served
    lines = [l for l in read(README).splitlines() if l.startswith("curl --unix-socket " + README_SOCK)]
    assert len(lines) == 1
    argv = lines[0].replace(README_SOCK, sock).split() + ["-sS", "--max-time", str(WAIT)]
    r = subprocess.run(argv, capture_output=True, timeout=WAIT + 5)
    assert (r.returncode, r.stdout) == (0, b"ok"), r.stderr
