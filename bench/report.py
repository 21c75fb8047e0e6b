#!/usr/bin/python3
"""Turns the raw figures of bench/run into docs/benchmarks.md and chart data.

    report.py RESULTS.tsv META.env OUT.md CHART.dat

RESULTS.tsv: figure, row, repetition, value, note (tab-separated; value may
be empty when the figure could not be taken). META.env: KEY=VALUE lines.
"""

import math
import statistics
import sys

ROWS = ["upstream", "floor", "udsgate", "udsgate-base", "udsgate-idle2", "udsgate-peer", "nginx", "nginx-unbuf", "haproxy"]
PEERS = ["nginx", "nginx-unbuf", "haproxy"]
ROW_TITLE = {
    "upstream": "upstream alone",
    "floor": "floor (bare relay)",
    "udsgate": "udsgate",
    "udsgate-idle2": "udsgate, default idle pool",
    "udsgate-peer": "udsgate, -peer-header",
    "udsgate-base": "udsgate, --base binary",
    "nginx": "nginx",
    "nginx-unbuf": "nginx unbuffered",
    "haproxy": "HAProxy",
}

# key, label, unit, scale (value × scale = shown figure), higher is better
# (None: neither, no ratios), chart panel (1: share of the upstream alone,
# 2: relative to the best peer)
FIGURES = [
    ("get100_c1", "GET 100 B, 1 conn", "req/s", 1, True, 1),
    ("get100_c1.mean_us", "GET 100 B, 1 conn: mean latency", "µs", 1, False, 2),
    ("get100_c16", "GET 100 B, 16 conns", "req/s", 1, True, 1),
    ("get100_c64", "GET 100 B, 64 conns", "req/s", 1, True, 1),
    ("get100_c256", "GET 100 B, 256 conns", "req/s", 1, True, 1),
    ("get100_c1024", "GET 100 B, 1,024 conns", "req/s", 1, True, 1),
    ("get100_c4096", "GET 100 B, 4,096 conns", "req/s", 1, True, 1),
    ("get4k_c64", "GET 4 KiB, 64 conns", "req/s", 1, True, 1),
    ("get1m_c16", "GET 1 MiB, 16 conns", "MiB/s", 1, True, 1),
    ("get64m_c4", "GET 64 MiB, 4 conns", "MiB/s", 64, True, 1),
    ("chunked1m_c16", "GET 1 MiB chunked, 16 conns", "MiB/s", 1, True, 1),
    ("post1m_c16", "POST 1 MiB, 16 conns", "MiB/s", 1, True, 1),
    ("get100_c64_1core", "GET 100 B, 64 conns, proxy on 1 core", "req/s", 1, True, 0),
    ("get100_c64_2cores", "GET 100 B, 64 conns, proxy on 2 cores", "req/s", 1, True, 0),
    ("newconn_c16", "new connection per request, 16 clients", "req/s", 1, True, 1),
    ("sse_first", "event stream: connect to first event", "ms", 1, False, 2),
    ("sse_delay", "event stream: event delay, median", "ms", 1, False, 0),
    ("sse_delay_max", "event stream: event delay, max", "ms", 1, False, 0),
    ("ws_rtt", "WebSocket echo, 64 B: mean round trip", "µs", 1, False, 2),
    ("ws_rtt_median", "WebSocket echo, 64 B: median round trip", "µs", 1, False, 0),
    ("idle_rss", "idle keep-alive connection: RSS each", "bytes", 1, False, 2),
    ("get100_c64.cpu", "CPU s per 100k GET 100 B at 64 conns", "s", 1, False, 2),
    ("get100_c256.cpu", "CPU s per 100k GET 100 B at 256 conns", "s", 1, False, 2),
    ("get4k_c64.cpu", "CPU s per 100k GET 4 KiB at 64 conns", "s", 1, False, 2),
    ("get100_c4096.cpu", "CPU s per 100k GET 100 B at 4,096 conns", "s", 1, False, 0),
    ("get100_c64_1core.cpu", "CPU s per 100k GET 100 B at 64 conns, proxy on 1 core", "s", 1, False, 0),
    ("get100_c64_2cores.cpu", "CPU s per 100k GET 100 B at 64 conns, proxy on 2 cores", "s", 1, False, 0),
    ("get100_c64.user", "user-mode share of CPU, GET 100 B 64 conns", "%", 1, None, 0),
    ("get100_c256.user", "user-mode share of CPU, GET 100 B 256 conns", "%", 1, None, 0),
    ("get4k_c64.user", "user-mode share of CPU, GET 4 KiB 64 conns", "%", 1, None, 0),
    ("get100_c64_1core.user", "user-mode share of CPU, GET 100 B 64 conns, 1 core", "%", 1, None, 0),
]

# The floor relays GET answers with a length and nothing else: it takes part
# in these figures only.
FLOOR_FIGURES = ("get100_", "get4k_")

SHORT = {
    "get100_c1": "100B c1", "get100_c1.mean_us": "latency c1", "get100_c16": "100B c16",
    "get100_c64": "100B c64", "get100_c256": "100B c256", "get4k_c64": "4K c64",
    "get1m_c16": "1M c16", "get64m_c4": "64M c4", "chunked1m_c16": "1M chunked",
    "post1m_c16": "POST 1M", "newconn_c16": "new conn", "sse_first": "SSE first",
    "ws_rtt": "WS rtt", "idle_rss": "idle RSS", "get100_c64.cpu": "CPU c64",
    "get100_c256.cpu": "CPU c256", "get100_c1024": "100B c1024", "get100_c4096": "100B c4096",
    "get4k_c64.cpu": "CPU 4K c64",
}


def load(path):
    values, notes = {}, {}
    with open(path) as f:
        for line in f:
            parts = line.rstrip("\n").split("\t")
            if len(parts) < 5:
                continue
            fig, row, _rep, value, note = parts[:5]
            if value:
                try:
                    values.setdefault((fig, row), []).append(float(value))
                except ValueError:
                    pass
            if note:
                notes.setdefault((fig, row), []).append(note)
    return values, notes


def fmt(v):
    if v is None or math.isnan(v):
        return "–"
    a = abs(v)
    if a >= 1000:
        return f"{v:,.0f}"
    if a >= 100:
        return f"{v:.0f}"
    if a >= 10:
        return f"{v:.1f}"
    if a >= 1:
        return f"{v:.2f}"
    return f"{v:.3f}"


def main():
    results, meta_path, out_md, out_dat = sys.argv[1:5]
    values, notes = load(results)
    meta = {}
    with open(meta_path) as f:
        for line in f:
            if "=" in line:
                k, v = line.rstrip("\n").split("=", 1)
                meta[k] = v
    rows = [r for r in ROWS if r in meta.get("rows", "").split(",") or r == "upstream"]
    rows = [r for r in ROWS if r in rows]

    median = {}
    lines = []
    with_floor = "floor" in rows
    head = ["figure", "unit"] + [ROW_TITLE[r] for r in rows] + [
        "udsgate / better peer"] + (["udsgate / floor"] if with_floor else []) + ["udsgate / upstream"]
    lines.append("| " + " | ".join(head) + " |")
    lines.append("|" + "|".join(["---"] * 2 + ["--:"] * (len(head) - 2)) + "|")
    footnotes = []
    for key, label, unit, scale, higher, _panel in FIGURES:
        if not any((key, r) in values or (key, r) in notes for r in rows):
            continue  # not taken in this run (--figures)
        cells = [label, unit + ("" if higher is None else " ↑" if higher else " ↓")]
        for r in rows:
            vs = [v * scale for v in values.get((key, r), [])]
            mark = ""
            if (key, r) in notes:
                footnotes.append(f"{label}, {ROW_TITLE[r]}: " + "; ".join(sorted(set(notes[(key, r)]))))
                mark = f" [{len(footnotes)}]"
            if r.startswith("udsgate") and meta.get("udsgate_why") and not vs:
                cells.append("not available")
                continue
            if r == "floor" and not vs and not mark:
                cells.append("not available" if meta.get("floor_why") and key.startswith(FLOOR_FIGURES) else "–")
                continue
            if key == "idle_rss" and r == "upstream" and not vs:
                cells.append("–")
                continue
            if not vs:
                cells.append("–" + mark)
                continue
            m = statistics.median(vs)
            median[(key, r)] = m
            if len(vs) > 1:
                cells.append(f"{fmt(m)} ({fmt(min(vs))}–{fmt(max(vs))}){mark}")
            else:
                cells.append(f"{fmt(m)}{mark}")
        peer = [median[(key, p)] for p in PEERS if (key, p) in median]
        best = (max(peer) if higher else min(peer)) if peer else None
        u = median.get((key, "udsgate"))
        up = median.get((key, "upstream"))
        fl = median.get((key, "floor"))
        if higher is None:
            u = None  # a share, not a result: no ratios
        cells.append(f"{u / best:.2f}" if u is not None and best else "–")
        if with_floor:
            cells.append(f"{u / fl:.2f}" if u is not None and fl else "–")
        cells.append(f"{u / up:.2f}" if u is not None and up and key != "idle_rss" else "–")
        lines.append("| " + " | ".join(cells) + " |")

    why = meta.get("udsgate_why", "")
    doc = []
    doc.append("# Benchmarks")
    doc.append("")
    doc.append("udsgate, nginx and HAProxy doing the same job side by side in one run: HTTP/1.1 "
               "clients on a Unix socket, pooled keep-alive TCP to one upstream (nginx on "
               "loopback). The upstream alone, reached directly over TCP, is the limit. "
               + ("The floor is a bare relay (`../shared/floor/`: one edge-triggered epoll loop "
                  "per worker, a per-worker upstream pool, no header work) with the same socket "
                  "work, run for the GET figures only: what any relay must at least spend. "
                  if with_floor else "") +
               "Absolute figures drift on shared machines; compare the ratios, which come "
               "from one run.")
    doc.append("")
    doc.append("Rerun with:")
    doc.append("")
    doc.append("```")
    doc.append(meta.get("command", "bench/run"))
    doc.append("```")
    doc.append("")
    doc.append(f"- run: {meta.get('date', '?')}, commit {meta.get('commit', '?')}, "
               f"{meta.get('elapsed', '?')} s of measuring")
    doc.append(f"- machine: {meta.get('host', '?')}")
    doc.append(f"- CPU budget: {meta.get('budget', '?')}; nginx `worker_processes` and HAProxy "
               "`nbthread` equal the proxy cores, and udsgate runs under `taskset` on the same "
               "cores (it sizes its workers from its affinity)")
    if meta.get("network"):
        doc.append(f"- network: {meta['network']}")
    doc.append(f"- {meta.get('versions', '?')}")
    doc.append("- udsgate runs with `-upstream-idle 128` (idle upstream connections kept for reuse; "
               "nginx keeps 32 per worker, HAProxy reuses always); the row \"udsgate, default idle "
               "pool\" runs without the option (2 kept) to show what the default costs")
    if meta.get("shape"):
        doc.append(f"- running (upstream: nginx master and workers): {meta['shape']}")
    if meta.get("niceness", "0") != "0":
        doc.append(f"- servers and load generators at niceness {meta['niceness']}")
    doc.append(f"- every figure {meta.get('reps', '?')} time(s), rows in rotating order; "
               f"load figures {meta.get('duration', '?')} s each after {meta.get('warmup', '?')} s "
               "of warm-up; cells are the median with (min–max)")
    if why:
        doc.append(f"- udsgate: not available in this run ({why})")
    if with_floor and meta.get("floor_why"):
        doc.append(f"- floor: not available in this run ({meta['floor_why']})")
    if meta.get("logs"):
        doc.append(f"- lines in the servers' error logs during the run: {meta['logs']}; a timed h2load "
                   "run ends by closing its connections with requests in flight, and udsgate logs each "
                   "such request as \"http: proxy error: context canceled\" (the peers do not log them "
                   "at their default level); the logs stay in build/bench-results/")
    doc.append("")
    doc.append("↑: higher is better, ↓: lower is better. Ratios are udsgate's median over the better "
               "peer's (nginx, nginx unbuffered, HAProxy; the better one in that figure's direction)"
               + (", over the floor's" if with_floor else "") + " and over the upstream alone's. "
               "CPU s per 100k requests × 10 = µs per request.")
    doc.append("")
    doc.extend(lines)
    if footnotes:
        doc.append("")
        for i, n in enumerate(footnotes, 1):
            doc.append(f"[{i}] {n}  ")
    doc.append("")
    doc.append("![benchmarks](benchmarks.png)")
    doc.append("")
    doc.append("## How each figure is taken")
    doc.append("")
    doc.append(f"""- Load: `h2load --h1 -B unix:SOCK -c N -t T -D {meta.get('duration', '?')} --warm-up-time {meta.get('warmup', '?')}` on the load-generator cores (`T` = min(N, those cores)); the upstream alone gets the same over TCP. MiB/s is requests per second times the body size; POST sends a 1 MiB file with `-d`.
- Chunked: the upstream's nginx serves the 1 MiB file with an empty `add_after_body` subrequest, which removes the length, so the answer is chunked (checked with curl at start).
- New connection per request: h2load keeps its connections, so `bench/conn_client.c` does it: 16 blocking clients, each connecting, sending one GET /100, reading the whole answer by its Content-Length and closing, for the load duration.
- Event stream: `bench/events_client.py sse` opens {meta.get('sse_streams', '?')} streams one after another, each a new connection asking for 20 events 10 ms apart (the first right after the head) from `bench/events_upstream.py`, relayed unbuffered by the upstream's nginx. "First event" is from connecting to the first complete event; "delay" is arrival time minus the time stamp the upstream put into the event (same monotonic clock).
- WebSocket: `bench/events_client.py ws`, one connection, 64-byte messages sent one at a time, each waiting for its echo, for {meta.get('ws_seconds', '?')} s after 50 warm-up round trips.
- Idle: `bench/conn_client.c idle` opens {meta.get('idle_count', '?')} connections, each doing one GET /100 and then staying silent; VmRSS of all the row's processes (master and workers) is summed before and 1 s after they are all open; the difference is divided by the count. A footnote appears if the proxy closed any of them.
- CPU: utime + stime from /proc/PID/stat of all the row's processes over the h2load run, divided by the request rate: CPU seconds per 100,000 requests (for the upstream alone: the upstream nginx itself). The user-mode share is utime / (utime + stime) of the same.
- Proxy cores: unless a figure says otherwise every proxy row runs on the proxy cores of the CPU budget ({meta.get('proxy_cores', '?')} here). "Proxy on 1 core" and "on 2 cores" restart every proxy row on the first 1 or 2 of them, with as many workers (nginx `worker_processes`, HAProxy `nbthread`; udsgate and the floor from their affinity); the upstream and the load generator keep theirs, and the upstream alone has no figure there (its ceiling is the one at 64 conns).
- Peers: nginx with `listen unix:`, an upstream block with `keepalive 32`, `proxy_http_version 1.1`, an empty `Connection` header (`Connection: upgrade` only for WebSocket handshakes), default buffering, and a second instance with `proxy_buffering off; proxy_request_buffering off;`; HAProxy in http mode with `bind unix@`, `http-reuse always`. `keepalive_requests` is 100,000,000 everywhere, keep-alive time-outs 300 s. Configurations: `bench/upstream.conf`, `bench/nginx_proxy.conf`, `bench/haproxy.conf`.
""")
    with open(out_md, "w") as f:
        f.write("\n".join(doc))

    # Chart data: one line per figure; columns udsgate, nginx, nginx-unbuf, haproxy, floor.
    chart_rows = [r for r in ["udsgate", "nginx", "nginx-unbuf", "haproxy", "floor"]]
    with open(out_dat, "w") as f:
        for panel in (1, 2):
            f.write(f"# panel {panel}: figure " + " ".join(chart_rows) + "\n")
            for key, _label, _unit, _scale, higher, p in FIGURES:
                if p != panel:
                    continue
                if panel == 1:
                    ref = median.get((key, "upstream"))
                else:
                    peer = [median[(key, q)] for q in PEERS if (key, q) in median]
                    ref = min(peer) if peer else None
                cols = []
                for r in chart_rows:
                    v = median.get((key, r))
                    cols.append("NaN" if v is None or not ref else f"{v / ref:.4f}")
                f.write(f"\"{SHORT.get(key, key)}\" " + " ".join(cols) + "\n")
            f.write("\n\n")


if __name__ == "__main__":
    main()
