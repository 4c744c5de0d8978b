"""The change feed (/api/events): how soon a change another process makes reaches a subscriber, what
idle feeds cost, and the fan-out of one folder's changes to many subscribers. No peer serves such a
feed, so each row is held to the figure the feature is meant to reach; 1,000 idle keep-alive
connections (what any client costs) stand beside 1,000 idle feeds. KOVO_BEFORE=path runs another
kovo build through the same rows in the same run, to show a change.

    python3 bench/events.py [rounds]    (KOVO_BIN=path/to/kovo_editor_ui, KOVO_BEFORE=path)

Rows: write-to-event latency p50/p95 of one subscriber (changes 60 ms apart, so none is coalesced);
1,000 idle connections, 1,000 idle feeds over HTTP/1.1 (one connection each) and 1,000 over h2c (25
streams on each of 40 connections), each on a server of their own just started: RSS growth (the
feeds' figures hold their connections too), and server CPU over 10 s; 1,000 subscribers of one
folder and 100 changes a second for 3 s: delivery p95 and server CPU. The subscribers are read by one
Python thread, which adds its own delay to the fan-out row.
"""
import os
import selectors
import socket
import struct
import sys
import tempfile
import threading
import time

import lib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "blackbox"))
from h2_client import (END_HEADERS, END_STREAM, HEADERS, PREFACE, SETTINGS, SETTINGS_INITIAL_WINDOW_SIZE,  # noqa: E402
                       WINDOW_UPDATE, encode_fields, frame)

ROUNDS = int(sys.argv[1]) if len(sys.argv) > 1 else 1
TICK = os.sysconf("SC_CLK_TCK")
# Feeds per h2c connection: builds before one fix answered no more than 32 quiet feeds on one connection.
H2_STREAMS = 25


def cpu_seconds(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def open_feed(path=None):
    s = socket.create_connection(("127.0.0.1", 8080))
    target = "/api/events" if path is None else "/api/events?path=" + path
    s.sendall(f"GET {target} HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n".encode())
    return s


def open_h2_feeds(count, per_connection=H2_STREAMS):
    """`count` feeds as h2c streams, `per_connection` on each connection."""
    socks = []
    for first in range(0, count, per_connection):
        s = socket.create_connection(("127.0.0.1", 8080))
        settings = struct.pack(">HI", SETTINGS_INITIAL_WINDOW_SIZE, 1 << 30)
        out = PREFACE + frame(SETTINGS, 0, 0, settings) + frame(WINDOW_UPDATE, 0, 0, struct.pack(">I", (1 << 30) - 65535))
        fields = encode_fields([(":method", "GET"), (":scheme", "http"), (":path", "/api/events"),
                                (":authority", "127.0.0.1:8080")])
        streams = min(per_connection, count - first)
        for n in range(streams):
            out += frame(HEADERS, END_HEADERS | END_STREAM, 1 + 2 * n, fields)
        s.sendall(out)
        s.settimeout(10)
        data = b""
        while data.count(b"retry:") < streams:
            data += s.recv(65536)
        socks.append(s)
    return socks


def wait_open(socks):
    for s in socks:
        s.settimeout(10)
        data = b""
        while b"retry:" not in data:
            data += s.recv(65536)
        s.setblocking(False)


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * p))] if values else float("nan")


def latency(content, count=200):
    """ms from the end of another process's write to the event at one subscriber."""
    feed = open_feed()
    wait_open([feed])
    feed.setblocking(True)
    feed.settimeout(5)
    times, buf = [], b""
    for i in range(count):
        name = f"lat-{i}.md"
        with open(os.path.join(content, name), "wb") as f:
            f.write(b"x")
        start = time.perf_counter()
        needle = f'"path":"{name}"'.encode()
        while needle not in buf:
            buf += feed.recv(65536)
        times.append((time.perf_counter() - start) * 1000)
        buf = buf[buf.index(needle):]
        time.sleep(0.06)
    feed.close()
    return percentile(times, 0.5), percentile(times, 0.95)


def idle_cost(server, kind):
    """MiB of RSS growth with 1,000 idle connections, feeds over HTTP/1.1 or feeds over h2c, and server
    CPU seconds over 10 s with them open."""
    before = server.rss_kib()
    if kind == "h1":
        socks = [open_feed() for _ in range(1000)]
        wait_open(socks)
    elif kind == "h2":
        socks = open_h2_feeds(1000)
    else:
        socks = lib.idle_connections(8080)
    time.sleep(1)
    grown = server.rss_kib() - before
    cpu = cpu_seconds(server.proc.pid)
    time.sleep(10)
    cpu = cpu_seconds(server.proc.pid) - cpu
    for s in socks:
        s.close()
    time.sleep(1)
    return grown / 1024, cpu


def fan_out(server, content, subscribers=1000, rate=100, seconds=3):
    os.makedirs(os.path.join(content, "shared"), exist_ok=True)
    socks = [open_feed("shared") for _ in range(subscribers)]
    wait_open(socks)
    sent, delays, stop = {}, [], threading.Event()
    sel = selectors.DefaultSelector()
    bufs = {}
    for s in socks:
        sel.register(s, selectors.EVENT_READ)
        bufs[s] = b""

    def read():
        while not stop.is_set():
            for key, _ in sel.select(0.1):
                s = key.fileobj
                try:
                    data = s.recv(65536)
                except BlockingIOError:
                    continue
                now = time.perf_counter()
                buf = bufs[s] + data
                while True:
                    at = buf.find(b'"path":"shared/')
                    end = buf.find(b'"', at + 15) if at >= 0 else -1
                    if end < 0:
                        break
                    name = buf[at + 15:end].decode()
                    if name in sent:
                        delays.append((now - sent[name]) * 1000)
                    buf = buf[end:]
                bufs[s] = buf[-200:]

    reader = threading.Thread(target=read)
    reader.start()
    cpu = cpu_seconds(server.proc.pid)
    start = time.perf_counter()
    for i in range(rate * seconds):
        name = f"c{i}.md"
        with open(os.path.join(content, "shared", name), "wb") as f:
            f.write(b"x")
        sent[name] = time.perf_counter()
        next_at = start + (i + 1) / rate
        time.sleep(max(0, next_at - time.perf_counter()))
    time.sleep(1)
    cpu = cpu_seconds(server.proc.pid) - cpu
    stop.set()
    reader.join()
    for s in socks:
        s.close()
    expected = rate * seconds * subscribers
    return percentile(delays, 0.95), cpu, len(delays) / expected


def measure(binary):
    """Every row's figure for one build."""
    def server_on(content):
        return lib.start_kovo(content, "--file-api", binary=binary)

    got = {}
    content = tempfile.mkdtemp(prefix="kovo-bench-events-")
    for kind in ("conns", "h1", "h2"):
        server = server_on(tempfile.mkdtemp(prefix="kovo-bench-events-"))
        try:
            got[kind] = idle_cost(server, kind)
        finally:
            server.stop()
    server = server_on(content)
    try:
        got["latency"] = latency(content)
        got["fan_out"] = fan_out(server, content)
    finally:
        server.stop()
    return got


def main():
    lib.enter_netns("curl")
    builds = {"kovo": None}
    if os.environ.get("KOVO_BEFORE"):
        builds["before"] = os.environ["KOVO_BEFORE"]
    table = lib.Table([name for name in builds if name != "kovo"])
    for _ in range(ROUNDS):
        runs = {name: measure(binary) for name, binary in builds.items()}
        of = lambda key, i=None: {name: (run[key] if i is None else run[key][i]) for name, run in runs.items()}
        table.row("write to event, one subscriber, p50", "ms", of("latency", 0), ("target", 50), 1.0, True)
        table.row("write to event, one subscriber, p95", "ms", of("latency", 1), ("target", 50), 1.0, True)
        table.row("1000 idle connections RSS growth (ref.)", "MiB", of("conns", 0), ("target", 4), 1.0, True)
        table.row("1000 idle connections, server CPU in 10 s", "s", of("conns", 1), ("target", 0.05), 1.0, True)
        table.row("1000 idle feeds RSS growth", "MiB", of("h1", 0), ("target", 4), 1.0, True)
        table.row("1000 idle feeds, server CPU in 10 s", "s", of("h1", 1), ("target", 0.05), 1.0, True)
        table.row("1000 idle h2 feeds (40 conns) RSS growth", "MiB", of("h2", 0), ("target", 4), 1.0, True)
        table.row("1000 idle h2 feeds, server CPU in 10 s", "s", of("h2", 1), ("target", 0.05), 1.0, True)
        table.row("1000 subscribers x 100/s, p95", "ms", of("fan_out", 0), ("target", 50), 1.0, True)
        table.row("1000 subscribers x 100/s, share read", "%", {n: r["fan_out"][2] * 100 for n, r in runs.items()},
                  ("all", 100), 1.0)
        table.row("1000 subscribers x 100/s, server CPU/s", "s", {n: r["fan_out"][1] / 4 for n, r in runs.items()},
                  ("one CPU", 1), 1.0, True)
    print(lib.load_average())


if __name__ == "__main__":
    main()
