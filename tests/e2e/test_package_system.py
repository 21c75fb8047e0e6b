"""The package as the system meets it: lintian over the .deb; the services'
restart, stop and sandbox settings (systemd-analyze security); the
maintainer scripts and the logrotate recipe run for real, as root, in a
private mount namespace in which /etc, /run and /var/log are copies or
scratch directories, so the accounts, unit links and rotated logs they make
never reach this machine."""
import gzip
import os
import re
import shutil
import subprocess
import tempfile

import pytest

from conftest import BIN, WAIT
from test_package import BUILD_DIR, SOURCE_DIR, field, package, project_version, run  # noqa: F401 (fixture)

SERVICES = ["udsgate.service", "udsgate@.service"]
MAX_EXPOSURE = 2.5


def build_type():
    with open(os.path.join(BUILD_DIR, "CMakeCache.txt")) as f:
        m = re.search(r"^CMAKE_BUILD_TYPE:\w+=(.*)$", f.read(), re.M)
    return m.group(1) if m else ""


def test_lintian_reports_no_error_or_warning(package):
    deb, _ = package
    r = run(["lintian", "--fail-on", "error,warning", "--display-info", "--no-tag-display-limit", deb])
    tags = [l for l in r.stdout.decode().splitlines() if re.match(r"[A-Z]: ", l)]
    assert r.returncode == 0 and not [t for t in tags if t[0] in "EW"], (r.stdout + r.stderr).decode()
    # Hardening that lintian checks but reports only as information.
    missing = ["hardening-no-pie", "hardening-no-relro", "hardening-no-bindnow"]
    if build_type() == "Release":  # fortified calls need the optimiser
        missing.append("hardening-no-fortify-functions")
    assert [t for t in tags if any(m in t for m in missing)] == []


def test_changelog_entry_is_the_packaged_version(package):
    deb, root = package
    with gzip.open(os.path.join(root, "usr/share/doc/udsgate/changelog.gz")) as f:
        text = f.read().decode()
    assert text.startswith("udsgate (%s) " % project_version()), text.splitlines()[0]
    signed = re.search(r"^ -- (.+?)  \w{3}, ", text, re.M)
    assert signed and signed.group(1) == field(deb, "Maintainer")
    assert "localhost" not in signed.group(1)


def unit_settings(path):
    """{key: [values]} of a unit file, comments left out."""
    settings = {}
    with open(path) as f:
        for line in f:
            m = re.match(r"([A-Za-z]+)=(.*)$", line.rstrip("\n"))
            if m:
                settings.setdefault(m.group(1), []).append(m.group(2))
    return settings


def seconds(text):
    m = re.fullmatch(r"(\d+)(ms|s|min)?", text.strip())
    assert m, text
    return int(m.group(1)) * {"ms": 0.001, "s": 1, None: 1, "min": 60}[m.group(2)]


def restarts(settings, ending):
    """Whether systemd starts the service again after the main process ended
    with ending ("exit N" or "signal NAME"), by the table of systemd.service(5)
    under Restart=, with RestartPreventExitStatus= and RestartForceExitStatus=."""
    kind, what = ending.split()
    prevent = " ".join(settings.get("RestartPreventExitStatus", [])).split()
    force = " ".join(settings.get("RestartForceExitStatus", [])).split()
    if what in prevent:
        return False
    if what in force:
        return True
    clean_signals = {"SIGHUP", "SIGINT", "SIGTERM", "SIGPIPE"}
    if kind == "exit":
        case = "clean-exit" if what == "0" else "unclean-exit"
    else:
        case = "clean-signal" if what in clean_signals else "unclean-signal"
    policy = (settings.get("Restart") or ["no"])[-1]
    return case in {
        "no": set(),
        "always": {"clean-exit", "unclean-exit", "clean-signal", "unclean-signal"},
        "on-success": {"clean-exit", "clean-signal"},
        "on-failure": {"unclean-exit", "unclean-signal"},
        "on-abnormal": {"unclean-signal"},
        "on-abort": {"unclean-signal"},
        "on-watchdog": set(),
    }[policy]


@pytest.mark.parametrize("unit", SERVICES)
def test_service_restarts_after_any_signal_and_drains_within_its_stop_time(package, unit):
    _, root = package
    path = os.path.join(root, "usr/lib/systemd/system", unit)
    settings = unit_settings(path)
    assert settings["Type"] == ["notify"]
    for sig in ("SIGHUP", "SIGINT", "SIGTERM", "SIGPIPE", "SIGUSR1", "SIGUSR2", "SIGKILL", "SIGSEGV",
                "SIGABRT"):
        assert restarts(settings, "signal " + sig), sig
    assert restarts(settings, "exit 1")
    assert not restarts(settings, "exit 2")  # a command-line error: another try does not mend it
    # Every drain time the unit names, in ExecStart= and in its drop-in
    # examples, ends before systemd's SIGKILL.
    with open(path) as f:
        drains = re.findall(r"-drain-timeout (\d+(?:ms|s|min)?)\b", f.read())
    assert drains and re.search(r" -drain-timeout \S+", settings["ExecStart"][-1])
    stop = seconds(settings["TimeoutStopSec"][-1])
    assert all(seconds(d) + 2 <= stop for d in drains), (drains, stop)


def test_instance_keeps_its_runtime_directory(package):
    _, root = package
    settings = unit_settings(os.path.join(root, "usr/lib/systemd/system/udsgate@.service"))
    assert settings["RuntimeDirectory"] == ["udsgate-%i"]
    assert settings["RuntimeDirectoryPreserve"] in (["yes"], ["restart"])


@pytest.mark.parametrize("unit", SERVICES)
def test_service_sandbox_exposure(package, unit):
    if shutil.which("systemd-analyze") is None:
        pytest.skip("no systemd-analyze")
    _, root = package
    d = tempfile.mkdtemp(prefix="ug-sec-", dir="/tmp")
    try:
        shutil.copy(os.path.join(root, "usr/lib/systemd/system", unit), d)
        r = run(["systemd-analyze", "security", "--offline=true", "--no-pager", os.path.join(d, unit)],
                cwd=d)
        out = r.stdout.decode()
        m = re.search(r"Overall exposure level for \S+: ([0-9.]+)", out)
        assert m, out + r.stderr.decode()
        assert float(m.group(1)) <= MAX_EXPOSURE, out
    finally:
        shutil.rmtree(d, ignore_errors=True)


# ---- maintainer scripts and logrotate, run in a private mount namespace ----

ACCOUNT_FILES = ("passwd", "group", "shadow", "gshadow")


@pytest.fixture
def scratch(package):
    """A namespace runner: ns(script) runs the shell script as root in a new
    mount namespace where /etc is a copy without any udsgate account, and
    $T, $ROOT and $CONTROL name the scratch directory, the unpacked package
    and its maintainer scripts. Returns the completed process."""
    if run(["unshare", "-m", "true"]).returncode != 0:
        pytest.skip("no mount namespaces here")
    deb, root = package
    t = tempfile.mkdtemp(prefix="ug-ns-", dir="/tmp")
    control = os.path.join(t, "control")
    assert run(["dpkg-deb", "-e", deb, control]).returncode == 0
    assert run(["cp", "-a", "/etc", os.path.join(t, "etc")]).returncode == 0
    for name in ACCOUNT_FILES:
        path = os.path.join(t, "etc", name)
        if os.path.exists(path):
            with open(path) as f:
                lines = [l for l in f if not l.startswith("udsgate:")]
            with open(path, "w") as f:
                f.writelines(lines)
    open(os.path.join(t, "empty"), "w").close()
    os.chmod(os.path.join(t, "empty"), 0o644)
    # the package's sysusers.d entry next to the system's own
    sysusers = os.path.join(t, "sysusers.d")
    shutil.copytree("/usr/lib/sysusers.d", sysusers)
    shutil.copy(os.path.join(root, "usr/lib/sysusers.d/udsgate.conf"), sysusers)

    preamble = r"""
set -eu
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
mount --bind "$T/etc" /etc
mount --bind "$T/sysusers.d" /usr/lib/sysusers.d
# hide COMMAND...: a command that is not installed
hide() { for c in "$@"; do mount --bind "$T/empty" "$(command -v "$c")"; done; }
# stub COMMAND TEXT: the command replaced by a script
stub() { printf '#!/bin/sh\n%s\n' "$2" >"$T/stub-$1"; chmod 755 "$T/stub-$1"; mount --bind "$T/stub-$1" "$(command -v "$1")"; }
"""

    def ns(script, **extra):
        env = dict(os.environ, T=t, ROOT=root, CONTROL=control, **extra)
        return subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c", preamble + script],
                              capture_output=True, timeout=60, env=env)

    ns.dir = t
    yield ns
    shutil.rmtree(t, ignore_errors=True)


def account_lines(t):
    out = {}
    for name in ("passwd", "group"):
        with open(os.path.join(t, "etc", name)) as f:
            out[name] = [l.rstrip("\n").split(":") for l in f if l.startswith("udsgate:")]
    return out


@pytest.mark.parametrize("hidden", [[], ["systemd-sysusers"], ["systemd-sysusers", "adduser"]],
                         ids=["systemd-sysusers", "adduser", "useradd"])
def test_postinst_creates_the_account_with_the_tools_at_hand(scratch, hidden):
    """The account from the sysusers.d entry, by whichever tool is there;
    a second configure (an upgrade) leaves it as it is."""
    r = scratch("""
hide %s
sh "$CONTROL/postinst" configure ""
sh "$CONTROL/postinst" configure 0.1.0
""" % " ".join(hidden))
    assert r.returncode == 0, (r.stdout + r.stderr).decode()
    got = account_lines(scratch.dir)
    assert len(got["passwd"]) == 1 and len(got["group"]) == 1, got
    user, group = got["passwd"][0], got["group"][0]
    assert 0 < int(user[2]) < 1000, user  # a system account
    assert user[3] == group[2], (user, group)
    assert user[5:] == ["/nonexistent", "/usr/sbin/nologin"], user


UNIT_LINKS = {  # enable links as systemctl enable makes them, and whether removal drops them
    "sockets.target.wants/udsgate.socket": ("/usr/lib/systemd/system/udsgate.socket", True),
    "multi-user.target.wants/udsgate@a.service": ("/lib/systemd/system/udsgate@.service", True),
    "multi-user.target.wants/udsgate@b.service": ("/usr/lib/systemd/system/udsgate@.service", True),
    "multi-user.target.wants/other.service": ("/usr/lib/systemd/system/other.service", False),
    "multi-user.target.wants/udsgate-x.service": ("/usr/lib/systemd/system/udsgate-x.service", False),
}


@pytest.mark.parametrize("action,systemd_runs", [("remove", True), ("remove", False), ("upgrade", True)])
def test_prerm_stops_and_disables_the_units_on_removal_only(scratch, action, systemd_runs):
    links = "\n".join('mkdir -p "$(dirname "$u/%s")"; ln -s %s "$u/%s"' % (name, target, name)
                      for name, (target, _) in UNIT_LINKS.items())
    r = scratch("""
u=/etc/systemd/system
mount -t tmpfs tmpfs $u
%s
mkdir -p $u/udsgate.service.d && echo '[Service]' >$u/udsgate.service.d/override.conf
mount -t tmpfs tmpfs /run
%s
stub deb-systemd-invoke 'echo "$*" >>"$T/invoked"'
sh "$CONTROL/prerm" %s
cd $u && find . -mindepth 2 | sort
""" % (links, "mkdir -p /run/systemd/system" if systemd_runs else "", action))
    assert r.returncode == 0, (r.stdout + r.stderr).decode()
    left = set(r.stdout.decode().split())
    removing = action == "remove"
    expected = {"./" + name for name, (_, dropped) in UNIT_LINKS.items() if not (removing and dropped)}
    expected.add("./udsgate.service.d/override.conf")  # the administrator's settings stay
    assert left == expected
    invoked = os.path.join(scratch.dir, "invoked")
    calls = open(invoked).read().splitlines() if os.path.exists(invoked) else []
    assert calls == (["stop udsgate.socket udsgate.service udsgate@*.service"]
                     if removing and systemd_runs else [])


@pytest.mark.parametrize("action,logs_stay", [("remove", True), ("purge", False)])
def test_postrm_removes_the_logs_on_purge_only(scratch, action, logs_stay):
    r = scratch("""
mount -t tmpfs tmpfs /var/log
mkdir /var/log/udsgate /var/log/other && echo x >/var/log/udsgate/access.log
sh "$CONTROL/postrm" %s
ls /var/log
""" % action)
    assert r.returncode == 0, (r.stdout + r.stderr).decode()
    assert r.stdout.decode().split() == (["other", "udsgate"] if logs_stay else ["other"])


# Records the SIGUSR1 it gets; SIGUSR2 (sent after logrotate has run) marks
# the end: pending signals are taken in ascending order, so a SIGUSR1 sent
# before it is recorded before it.
RECORDER = r"""
import signal, sys
out = sys.argv[1]
def record(sig, frame):
    with open(out, "a") as f:
        f.write(signal.Signals(sig).name + "\n")
signal.signal(signal.SIGUSR1, record)
signal.signal(signal.SIGUSR2, record)
open(out + ".ready", "w").close()
while True:
    signal.pause()
"""

# unit -> (the udsgate command line that unit runs, whether rotating its
# /var/log/udsgate/<name>.log sends it SIGUSR1)
ROTATED = {
    "udsgate.service": (["-unix", "/run/udsgate/udsgate.sock", "-access-log", "/var/log/udsgate/access.log"],
                        True),
    "udsgate@b.service": (["-access-log=/var/log/udsgate/b.log", "-unix", "/run/udsgate-b/http.sock"], True),
    # the last -access-log counts: this one writes to standard output
    "udsgate@c.service": (["-access-log", "/var/log/udsgate/c.log", "-access-log", "-"], False),
    "udsgate@d.service": (["-unix", "/var/log/udsgate/d.log"], False),
}


def test_logrotate_renames_then_signals_only_the_writer_of_each_file(scratch):
    """The packaged recipe, run by logrotate -f on files of the account: each
    log is renamed, and only a udsgate whose -access-log is that file gets
    SIGUSR1 (for any other, SIGUSR1 would be fatal). systemctl is a stub that
    lists the units above (and one that is not running) with their PIDs."""
    os.chmod(scratch.dir, 0o755)
    rec = os.path.join(scratch.dir, "rec")  # where the recorders, run as udsgate, write
    os.mkdir(rec)
    os.chmod(rec, 0o1777)
    with open(os.path.join(rec, "recorder.py"), "w") as f:
        f.write(RECORDER)
    starts = []
    for i, (unit, (args, _)) in enumerate(ROTATED.items()):
        argv = " ".join("'%s'" % a for a in args)
        starts.append('setpriv --reuid=udsgate --regid=udsgate --clear-groups /usr/bin/python3 '
                      '"$T/rec/recorder.py" "$T/rec/got-%d" %s & echo $! >"$T/pid-%s"' % (i, argv, unit))
    r = scratch("""
sh "$CONTROL/postinst" configure ""
mount -t tmpfs tmpfs /var/log
install -d -o udsgate -g udsgate /var/log/udsgate
for n in access b c d; do echo "line of $n" >/var/log/udsgate/$n.log; done
chown udsgate:udsgate /var/log/udsgate/*.log
%s
n=0
while [ "$(ls "$T"/rec/got-*.ready 2>/dev/null | wc -l)" -lt %d ]; do
  n=$((n + 1)); [ $n -lt %d ] || { echo "recorders not ready" >&2; exit 1; }; sleep 0.05
done
echo 0 >"$T/pid-udsgate@gone.service"
stub systemctl '
case "$1" in
  list-units) for f in "$T"/pid-*; do echo "${f#$T/pid-} loaded active running udsgate"; done ;;
  show) cat "$T/pid-$4" ;;
esac'
logrotate -d -s "$T/state-d" "$ROOT/etc/logrotate.d/udsgate" 2>"$T/debug" || { cat "$T/debug" >&2; exit 1; }
logrotate -f -s "$T/state" "$ROOT/etc/logrotate.d/udsgate"
pids=$(cat "$T"/pid-udsgate.service "$T"/pid-udsgate@?.service)
kill -USR2 $pids
n=0
while [ "$(cat "$T"/rec/got-? 2>/dev/null | grep -c SIGUSR2)" -lt %d ]; do
  n=$((n + 1)); [ $n -lt %d ] || { echo "recorders did not answer" >&2; exit 1; }; sleep 0.05
done
kill $pids
wait
ls /var/log/udsgate
cat /var/log/udsgate/access.log.1
""" % ("\n".join(starts), len(ROTATED), int(WAIT / 0.05), len(ROTATED), int(WAIT / 0.05)))
    assert r.returncode == 0, (r.stdout + r.stderr).decode()
    out = r.stdout.decode().splitlines()
    # renamed, not copied; nothing at the old names until udsgate reopens them
    assert out[:-1] == sorted(n + ".log.1" for n in ("access", "b", "c", "d")), out
    assert out[-1] == "line of access"
    for i, (unit, (_, signalled)) in enumerate(ROTATED.items()):
        got = os.path.join(rec, "got-%d" % i)
        received = open(got).read().split() if os.path.exists(got) else []
        assert received == (["SIGUSR1"] if signalled else []) + ["SIGUSR2"], unit


def readme_block_with(text):
    with open(os.path.join(SOURCE_DIR, "README.md")) as f:
        blocks = re.findall(r"^```sh\n(.*?)^```", f.read(), re.M | re.S)
    found = [b for b in blocks if text in b]
    assert len(found) == 1, "README should have one example with " + text
    return found[0].replace("\\\n", " ")


def test_readme_container_example_as_root(scratch, upstream):
    """The README's container example run as root, the container being a
    process of another account that has only the group --group-add names: it
    connects, while the same process without that group may not, and the
    group handed out is not root's."""
    lines = readme_block_with("docker run").splitlines()
    script = []
    for line in lines:
        line = line.split("  #")[0].strip()
        if line.startswith("udsgate "):
            sock = re.search(r"-unix (\S+)", line).group(1)
            script.append('"$BIN" -url %s %s >"$T/gate.out" 2>&1'
                          % (upstream.url, line[len("udsgate "):].rstrip("& ")) + " &")
            script.append("gate=$!; trap 'kill $gate' EXIT")
            script.append('n=0; while [ ! -S %s ]; do n=$((n + 1)); [ $n -lt %d ] || exit 1; sleep 0.05; done'
                          % (sock, int(WAIT / 0.05)))
        elif line.startswith("docker run "):
            group = re.search(r'--group-add ("[^"]*"|\S+)', line).group(1)
            client = re.search(r"curlimages/curl (.*)$", line).group(1)
            outsider = "setpriv --reuid 65534 --regid 65534"
            script.append('echo "group=%s"' % group)
            script.append('%s --groups %s curl -sS --max-time %d %s' % (outsider, group, WAIT, client))
            sock_arg = re.search(r"--unix-socket (\S+)", client).group(1)
            script.append("echo; %s --clear-groups /usr/bin/python3 -c 'import socket; "
                          "socket.socket(socket.AF_UNIX).connect(\"%s\")' && exit 1 || true"
                          % (outsider, sock_arg))
        elif line:
            script.append(line)
    r = scratch("mount -t tmpfs tmpfs /run\n" + "\n".join(script) + "\n", BIN=BIN)
    out, err = r.stdout.decode(), r.stderr.decode()
    assert r.returncode == 0, out + err
    m = re.search(r"^group=(\d+)$", out, re.M)
    assert m and int(m.group(1)) != 0, out
    assert out.splitlines()[1:2] == ["ok"], out + err
    assert "PermissionError" in err, err  # without the group


@pytest.mark.parametrize("tool", ["systemd-sysusers", "adduser"])
def test_readme_account_after_cmake_install(scratch, tool):
    """cmake --install into /usr/local (a scratch directory in the
    namespace), then the README's command for the account: the same account
    that the package's postinst creates."""
    block = readme_block_with("systemd-sysusers /usr/local/")
    command = [l for l in block.splitlines() if l.startswith(tool + " ")]
    assert len(command) == 1, block
    r = scratch("""
mkdir "$T/local" && mount --bind "$T/local" /usr/local
cmake --install "$BUILD" --prefix /usr/local >/dev/null
%s
""" % command[0], BUILD=BUILD_DIR)
    assert r.returncode == 0, (r.stdout + r.stderr).decode()
    got = account_lines(scratch.dir)
    assert len(got["passwd"]) == 1 and len(got["group"]) == 1, got
    user, group = got["passwd"][0], got["group"][0]
    assert 0 < int(user[2]) < 1000 and user[3] == group[2], (user, group)
    assert user[5:] == ["/nonexistent", "/usr/sbin/nologin"], user


@pytest.mark.parametrize("old_version,restarted", [("", False), ("0.0.9", True)])
def test_postinst_restarts_running_services_after_an_upgrade_only(scratch, old_version, restarted):
    r = scratch("""
mount -t tmpfs tmpfs /run && mkdir -p /run/systemd/system
stub systemctl 'echo "systemctl $*" >>"$T/invoked"'
stub deb-systemd-invoke 'echo "deb-systemd-invoke $*" >>"$T/invoked"'
sh "$CONTROL/postinst" configure "%s"
""" % old_version)
    assert r.returncode == 0, (r.stdout + r.stderr).decode()
    with open(os.path.join(scratch.dir, "invoked")) as f:
        calls = f.read().splitlines()
    assert calls == ["systemctl --system daemon-reload"] + (
        ["deb-systemd-invoke try-restart udsgate.service udsgate@*.service"] if restarted else [])
