#!/usr/bin/python3
"""Where the time of a one-request-at-a-time round trip goes, from a
`perf record` of sched:sched_waking and sched:sched_switch on every core of
the rig (bench/perf_compare --sched).

    bench/sched_hops.py FILE CLIENT_TIDS PROXY_TIDS UPSTREAM_TIDS

Each TIDS is a comma-separated list of thread ids. A round trip is the chain
client wakes proxy, proxy runs, proxy wakes upstream, upstream runs,
upstream wakes proxy, proxy runs, proxy wakes client, client runs; the
script follows that chain through the events and prints, per hop, the
median, mean and 90th percentile in microseconds: the wake-up latencies
(waking to running) and what each side does between running and waking the
next one. Events outside the chain (a wake of a thread already running,
other processes) are skipped.
"""
import re
import statistics
import subprocess
import sys


def main():
    path, client, proxy, upstream = sys.argv[1:5]
    role = {}
    for name, tids in (("C", client), ("P", proxy), ("U", upstream)):
        for t in tids.split(","):
            if t:
                role[int(t)] = name
    out = subprocess.run(["perf", "script", "-i", path, "-F", "tid,time,event,trace"],
                         capture_output=True, text=True, check=True).stdout
    line = re.compile(r"^\s*(\d+)\s+([\d.]+):\s+(\S+):\s*(.*)$")
    chain = [("wake", "P", "C"), ("run", "P", None), ("wake", "U", "P"), ("run", "U", None),
             ("wake", "P", "U"), ("run", "P", None), ("wake", "C", "P"), ("run", "C", None)]
    names = ["client wakes proxy: wake-up latency", "proxy: request in to upstream send",
             "proxy wakes upstream: wake-up latency", "upstream: request in to answer sent",
             "upstream wakes proxy: wake-up latency", "proxy: answer in to client send",
             "proxy wakes client: wake-up latency", "client: answer in to next request"]
    hops = [[] for _ in chain]
    rounds = []
    at, last, start = 0, None, None
    for l in out.splitlines():
        m = line.match(l)
        if not m:
            continue
        tid, t, ev, tr = int(m.group(1)), float(m.group(2)), m.group(3), m.group(4)
        if ev == "sched:sched_waking":
            kind, who = "wake", role.get(int(re.search(r"\bpid=(\d+)", tr).group(1)))
        elif ev == "sched:sched_switch":
            kind, who = "run", role.get(int(re.search(r"next_pid=(\d+)", tr).group(1)))
        else:
            continue
        want = chain[at]
        if kind != want[0] or who != want[1] or (want[2] is not None and role.get(tid) != want[2]):
            continue
        if last is not None:
            hops[(at - 1) % len(chain)].append((t - last) * 1e6)
        if at == 0:
            if start is not None:
                rounds.append((t - start) * 1e6)
            start = t
        last, at = t, (at + 1) % len(chain)
    if not rounds:
        print("    no round trip found in the trace")
        return
    print("    %d round trips, median %.1f us (mean %.1f); per hop, us: median, mean, 90th percentile" %
          (len(rounds), statistics.median(rounds), statistics.mean(rounds)))
    for name, v in zip(names, hops):
        if v:
            v.sort()
            print("    %8.1f %8.1f %8.1f  %s" % (statistics.median(v), statistics.mean(v),
                                               v[int(len(v) * 0.9)], name))


if __name__ == "__main__":
    main()
