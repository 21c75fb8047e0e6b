#!/usr/bin/python3
"""Restarts under socket activation while clients keep asking: what a
restart costs in failed requests and lost access-log lines.

The script plays the service manager: it keeps one listening socket open
for the whole run and passes it to each udsgate instance as descriptor 3.
Each restart is what `systemctl restart` does with the packaged units:
SIGTERM, wait for the exit (the instance drains: -drain-timeout), start the
next instance on the same socket. Meanwhile --keep clients on kept
connections and --new clients with a connection per request send GET (a
body of --get bytes, checked against its digest) and POST (a body of --post
bytes that the upstream echoes, compared byte for byte) in turn. The rules
of the clients (the look before reusing a kept connection, the one resend
of a request whose reused connection the server had closed) are those of
tests/e2e/restart_load.py.

    bench/restart_drain.py                      # 20 restarts, 16 + 16 clients, 1 MiB POST
    bench/restart_drain.py --restarts 5 --bin build/debug/udsgate

Bounded: each restart waits for --per-restart more answers (at most 60 s),
each instance's stop for at most the drain time plus 30 s. Prints one
summary; exit status 1 when a request failed or a line was lost.
"""
import argparse
import os
import shutil
import socket
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

import restart_load  # noqa: E402
from harness import ScriptedUpstream, road_script  # noqa: E402


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--bin", default=os.path.join(HERE, "..", "build", "release", "udsgate"))
    ap.add_argument("--restarts", type=int, default=20)
    ap.add_argument("--keep", type=int, default=16, help="clients on kept connections")
    ap.add_argument("--new", type=int, default=16, help="clients with a connection per request")
    ap.add_argument("--post", type=int, default=1 << 20, help="bytes of each POST body")
    ap.add_argument("--get", type=int, default=64 << 10, help="bytes of each GET answer")
    ap.add_argument("--per-restart", type=int, default=64,
                    help="answers between two restarts")
    ap.add_argument("--drain", default="30s", help="-drain-timeout of each instance")
    a = ap.parse_args()
    if not os.access(a.bin, os.X_OK):
        sys.exit("no binary at %s (cmake --preset release && cmake --build --preset release)"
                 % a.bin)

    work = tempfile.mkdtemp(prefix="ug-restart-", dir="/tmp")
    up = ScriptedUpstream(road_script, backlog=512)
    path = os.path.join(work, "s.sock")
    log = os.path.join(work, "access.log")
    ls = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    ls.bind(path)
    ls.listen(512)
    args = ["-unix", path, "-url", up.url, "-drain-timeout", a.drain, "-access-log", log,
            # Upload and download time-outs out of the way: the figure is the
            # restart's, not that of 1 MiB bodies through a Python upstream.
            "-read-timeout", "60s", "-write-timeout", "60s",
            "-upstream-idle", str(a.keep + a.new)]
    err_path = os.path.join(work, "stderr")
    err = open(err_path, "wb")
    statuses, stops = [], []
    proc = restart_load.start_activated(ls, a.bin, args, err)
    load = restart_load.Load(path, a.keep, a.new, a.post, a.get)
    t0 = time.monotonic()
    stalled = False
    try:
        for _ in range(a.restarts):
            if not restart_load.wait_for_answers(load.tally, a.per_restart, timeout=60):
                stalled = True
                break
            s0 = time.monotonic()
            statuses.append(restart_load.stop_instance(proc, timeout=60))
            stops.append(time.monotonic() - s0)
            proc = restart_load.start_activated(ls, a.bin, args, err)
        if not stalled:
            stalled = not restart_load.wait_for_answers(load.tally, a.per_restart, timeout=60)
    finally:
        tally = load.stop()
        statuses.append(restart_load.stop_instance(proc, timeout=60))
        elapsed = time.monotonic() - t0
        err.close()
        ls.close()
        up.close()
    lines = restart_load.log_lines(log)
    with open(err_path, "rb") as f:
        stderr = f.read()
    shutil.rmtree(work, ignore_errors=True)

    lost = max(0, tally.ok - len(lines))
    print("restarts %d, clients %d kept + %d new, POST %d bytes, GET %d bytes, %.1f s"
          % (len(stops), a.keep, a.new, a.post, a.get, elapsed))
    print("requests answered %d, failed %d, resent after an idle close %d, "
          "answers with Connection: close %d" % (tally.ok, tally.failures, tally.resent,
                                                 tally.closes))
    print("access-log lines %d, lost %d" % (len(lines), lost))
    if stops:
        print("stop (SIGTERM to exit) median %.3f s, longest %.3f s"
              % (sorted(stops)[len(stops) // 2], max(stops)))
    print("exit statuses %s" % sorted(set(statuses)))
    for what, why in tally.failed:
        print("  failed: %s: %s" % (what, why))
    if stderr:
        print("standard error of the instances:\n" + stderr.decode("utf-8", "replace")[:2000])
    if stalled:
        print("stalled: no progress within 60 s")
    bad = tally.failures or lost or stalled or set(statuses) != {0} or len(lines) != tally.ok
    sys.exit(1 if bad else 0)


if __name__ == "__main__":
    main()
