"""Per-request costs at /dav/, kovo next to nginx (+ dav-ext) in one run, and optionally next to another
kovo build (KOVO_BEFORE=path) to show a change: answers per second, CPU µs per answer (from /proc, no
profiler attached), and, in a separate run under `perf stat` (so the rates are not slowed), system calls
and mallocs (a uprobe on libc's malloc) per answer. Coroutine frames per answer: Asio recycles frames
through an inlined allocator no probe can reach, so a build of the frames preset (frame recycling off:
each frame is one malloc) runs the same load once more, and frames = its mallocs - the release build's.
KOVO_BEFORE_FRAMES=path names such a build of the before binary (KOVO_FRAMES, of a KOVO_BIN binary).

Workloads: GET 4 KiB over HTTP/1.1 and h2c, GET 404, PROPFIND Depth 1 of 10,000 files (five properties and
allprop; warm, and cold: a member touched by another process before each request, one client), PUT 4 KiB
new names (against a C loop of the same file work with fdatasync on the server CPUs), GET 256 MiB over
h2c against the loopback limit, RSS with 1,000 idle connections (against lighttpd with WebDAV on, as this
server has it, and lighttpd serving static files only).

Servers run one at a time, on the first two thirds of the CPUs the script may use (under `taskset -c 2-14`:
2-9), load on the rest, rounds interleaved; the machine is shared, so compare ratios within one run.

    python3 bench/costs.py [rounds [workload...]]   workloads: get h2c 404 propfind cold put big idle
"""
import http.client
import os
import subprocess
import sys
import tempfile
import time

import lib

ROUNDS = int(sys.argv[1]) if len(sys.argv) > 1 else 3
LIST_FILES = 10_000
BIG = 256 << 20
LOOPBACK_PORT = 8090
PUT_CONNS = 32
BIG_TRIES = 3
COLD_REQUESTS = 20
MALLOC_EVENT = "probe_libc:kovo_bench_malloc"
HERE = os.path.dirname(os.path.abspath(__file__))

PROPS5 = lib.PROPFIND_BODIES["5 properties"]
ALLPROP = lib.PROPFIND_BODIES["allprop"]


FRAMES_BIN = os.path.join(lib.ROOT, "build-frames/kovo_editor_ui")


class Server:
    """One server build: how to start it, and its ports; `frames` starts its frame-counting build."""

    def __init__(self, name, start, port, h2_port, frames=None):
        self.name, self.start, self.port, self.h2_port, self.frames = name, start, port, h2_port, frames

    def url(self, path, h2=False):
        return f"http://127.0.0.1:{self.h2_port if h2 else self.port}/dav/{path}"


def cpu_ticks(proc):
    total = 0
    for pid in proc.pids():
        try:
            fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        total += int(fields[11]) + int(fields[12])  # utime, stime
    return total


def timed_load(proc, load):
    """(answers per second, CPU µs per answer) of `load`, which returns (answers, seconds)."""
    before = cpu_ticks(proc)
    answers, seconds = load()
    used = (cpu_ticks(proc) - before) / os.sysconf("SC_CLK_TCK")
    if not answers:
        return 0.0, float("nan")
    return answers / seconds, used * 1e6 / answers


def wrk_load(url, conns, lua=None, any_status=False, seconds=5):
    return lambda: lib.wrk_count(url, conns, seconds, lua, any_status)


def h2_load(url, conns=64, streams=10, seconds=5):
    return lambda: lib.h2load_count(url, conns, streams, seconds)


def counted(server, root, load, events):
    """System calls and mallocs per answer: the server runs under perf stat (inherited by its threads and
    workers) for one load run; start-up and shut-down add a few hundred calls, nothing per answer."""
    out = tempfile.NamedTemporaryFile(suffix=".perf", delete=False).name
    proc = server.start(root, ["perf", "stat", "-x,", "-o", out, "-e", ",".join(events), "--"])
    try:
        answers, _ = load()
    finally:
        proc.stop()
    counts = {}
    for line in open(out):
        fields = line.strip().split(",")
        if len(fields) > 2 and fields[0].isdigit():
            counts[fields[2]] = int(fields[0])
    os.unlink(out)
    return {e: counts.get(e, 0) / answers if answers else float("nan") for e in events}


def fixture(base):
    root = os.path.join(base, "fixture")
    os.makedirs(root)
    with open(os.path.join(root, "small.bin"), "wb") as f:
        f.write(os.urandom(4096))
    with open(os.path.join(root, "big.bin"), "wb") as f:
        for _ in range(BIG >> 24):
            f.write(os.urandom(1 << 24))
    lib.write_files(os.path.join(root, "list"), LIST_FILES, 64)
    return root


class Report:
    """Rows of per-server figures: rate, CPU µs, and the counted figures when measured."""

    def __init__(self, servers):
        self.names = [s.name for s in servers]
        cells = ["workload".ljust(40), "figure".ljust(14), *(n.rjust(11) for n in self.names), "kovo/nginx"]
        print("| " + " | ".join(cells) + " |")
        print("|" + "|".join("-" * (len(c) + 2) for c in cells) + "|", flush=True)

    def row(self, workload, figure, values, digits=1):
        ratio = f"{values.get('kovo', 0) / values['nginx']:9.2f}x" if values.get("nginx") else f"{'-':>10}"
        cells = [workload.ljust(40), figure.ljust(14),
                 *(f"{values[n]:>11,.{digits}f}" if n in values else f"{'-':>11}" for n in self.names), ratio]
        print("| " + " | ".join(cells) + " |", flush=True)


def per_server(servers, roots, measure):
    """ROUNDS rounds, each starting every server in turn for the measurement; medians of the pairs."""
    figures = {s.name: [] for s in servers}
    for r in range(ROUNDS):
        for s in servers:
            proc = s.start(roots[s.name])
            try:
                figures[s.name].append(measure(s, proc, r))
            finally:
                proc.stop()
    return {name: tuple(lib.median([v[i] for v in values]) for i in range(len(values[0])))
            for name, values in figures.items()}


def report_load(report, servers, roots, name, make_load, events, setup=None, counts_frames=True):
    """Rate and CPU per answer over the rounds, then one counted run per server. `counts_frames`: off where the
    mallocs per answer vary from run to run (a listing refilled from the disk now and then), so that a
    difference of two runs would not count frames."""
    def measure(s, proc, r):
        if setup:
            setup(s, roots[s.name], r)
        return timed_load(proc, make_load(s, r))
    figures = per_server(servers, roots, measure)
    report.row(name, "answers/s", {n: f[0] for n, f in figures.items()})
    report.row(name, "CPU µs/answer", {n: f[1] for n, f in figures.items()})
    if events:
        counts = {}
        for s in servers:
            if setup:
                setup(s, roots[s.name], ROUNDS)
            counts[s.name] = counted(s, roots[s.name], make_load(s, ROUNDS), events)
        report.row(name, "syscalls/answer", {n: c[events[0]] for n, c in counts.items()})
        if len(events) > 1:
            report.row(name, "mallocs/answer", {n: c[events[1]] for n, c in counts.items()})
            frames = {}
            for s in servers:
                if s.frames and counts_frames:
                    if setup:
                        setup(s, roots[s.name], ROUNDS + 1)
                    counting = Server(s.name, s.frames, s.port, s.h2_port)
                    frames[s.name] = counted(counting, roots[s.name], make_load(s, ROUNDS + 1),
                                             events[1:])[events[1]] - counts[s.name][events[1]]
            if frames:
                report.row(name, "frames/answer", frames)


def propfind_cold(report, servers, roots):
    """One client; before each request another process touches a member of the listed directory."""
    def measure(s, proc, r):
        victim = os.path.join(roots[s.name], "list", "entry-000000.txt")
        def load():
            started, spent = time.time(), 0.0
            for i in range(COLD_REQUESTS):
                os.utime(victim)
                conn = http.client.HTTPConnection("127.0.0.1", s.port, timeout=600)
                conn.request("PROPFIND", "/dav/list/", body=PROPS5,
                             headers={"Depth": "1", "Content-Type": "application/xml"})
                conn.getresponse().read()
                conn.close()
            spent = time.time() - started
            return COLD_REQUESTS, spent
        rate, cpu = timed_load(proc, load)
        return 1000 / rate, cpu
    figures = per_server(servers, roots, measure)
    report.row("PROPFIND 5 props cold (member touched)", "ms/answer", {n: f[0] for n, f in figures.items()})
    report.row("PROPFIND 5 props cold (member touched)", "CPU µs/answer", {n: f[1] for n, f in figures.items()})


def put_limit(base):
    exe = os.path.join(base, "synced_writes")
    subprocess.run(["cc", "-O2", "-pthread", os.path.join(HERE, "synced_writes.c"), "-o", exe], check=True)
    rates = []
    for r in range(ROUNDS):
        directory = os.path.join(base, f"synced-{r}")
        os.makedirs(directory)
        out = subprocess.run(["taskset", "-c", lib.SERVER_CPUS, exe, directory, str(PUT_CONNS), "5"],
                             capture_output=True, text=True, check=True).stdout
        rates.append(float(out))
    return lib.median(rates)


def h2_big_mib_per_s(url):
    answers, seconds = lib.h2load_count(url, 1, 1, None, requests=1)
    return BIG / (1 << 20) / seconds if answers == 1 else 0.0


def main():
    chosen = sys.argv[2:] or ["get", "h2c", "404", "propfind", "cold", "put", "big", "idle"]
    if os.environ.get("KOVO_BENCH_NETNS") != "1" and "KOVO_BIN" not in os.environ:
        for step in (["cmake", "--preset", "frames"], ["cmake", "--build", "--preset", "frames"]):
            subprocess.run(step, cwd=lib.ROOT, check=True, stdout=subprocess.DEVNULL)
    lib.enter_netns("nginx-light", "libnginx-mod-http-dav-ext", "lighttpd", "lighttpd-mod-webdav")
    lib.need("wrk", "h2load", "curl", "nginx", "lighttpd", "perf", "cc", lib.KOVO)
    have_malloc_probe = subprocess.run(["perf", "probe", "-x", "/lib/x86_64-linux-gnu/libc.so.6", "--add",
                                        "kovo_bench_malloc=malloc"], capture_output=True).returncode == 0 or \
        MALLOC_EVENT in subprocess.run(["perf", "probe", "-l"], capture_output=True, text=True).stdout
    events = ["raw_syscalls:sys_enter"] + ([MALLOC_EVENT] if have_malloc_probe else [])
    def kovo_build(binary):
        return lambda root, wrap=(): lib.start_kovo(root, wrap=wrap, binary=binary)

    frames = FRAMES_BIN if "KOVO_BIN" not in os.environ else os.environ.get("KOVO_FRAMES")
    servers = [Server("kovo", kovo_build(None), 8080, 8080, frames and kovo_build(frames))]
    if os.environ.get("KOVO_BEFORE"):
        before_frames = os.environ.get("KOVO_BEFORE_FRAMES")
        servers.append(Server("before", kovo_build(os.environ["KOVO_BEFORE"]), 8080, 8080,
                              before_frames and kovo_build(before_frames)))
    servers.append(Server("nginx", lambda root, wrap=(): lib.start_nginx(root, dav_ext=True, wrap=wrap), 8081, 8082))
    base = tempfile.mkdtemp(prefix="kovo-bench-costs-")
    os.chmod(base, 0o755)
    try:
        fix = fixture(base)
        roots = {s.name: lib.served_copy(fix, base, s.name) for s in servers}
        print(f"{lib.load_average()} at the start; {ROUNDS} rounds, medians; counts from one run under perf stat\n")
        report = Report(servers)
        if "get" in chosen:
            report_load(report, servers, roots, "GET 4 KiB, 64 conns",
                        lambda s, r: wrk_load(s.url("small.bin"), 64), events)
        if "h2c" in chosen:
            report_load(report, servers, roots, "h2c GET 4 KiB, 64 conns x 10",
                        lambda s, r: h2_load(s.url("small.bin", h2=True)), events)
        if "404" in chosen:
            report_load(report, servers, roots, "GET 404, 64 conns",
                        lambda s, r: wrk_load(s.url("missing.bin"), 64, any_status=True), events)
        if "propfind" in chosen:
            for kind, body in (("5 props", PROPS5), ("allprop", ALLPROP)):
                lua = lib.WRK_PROPFIND.format(body=body)
                report_load(report, servers, roots, f"PROPFIND D1 10k {kind} warm, 16 conns",
                            lambda s, r: wrk_load(s.url("list/"), 16, lua=lua), events, counts_frames=False)
        if "cold" in chosen:
            propfind_cold(report, servers, roots)
        if "put" in chosen:
            def setup(s, root, r):
                os.makedirs(os.path.join(root, f"put-{r}"), exist_ok=True)
                lib.give_to_peers(os.path.join(root, f"put-{r}"))
            report_load(report, servers, roots, f"PUT 4 KiB new names, {PUT_CONNS} conns",
                        lambda s, r: wrk_load(s.url(f"put-{r}/"), PUT_CONNS,
                                              lua=lib.WRK_PUT.format(prefix=f"/dav/put-{r}/")), events, setup)
            report.row("PUT limit: C loop, fdatasync", "files/s", {"kovo": put_limit(base)})
        if "big" in chosen:
            # The loopback rate here moves by 2x within minutes, so each server's transfers are held to the
            # limit measured right next to them, both the best of BIG_TRIES.
            loopback = lib.Proc([sys.executable, os.path.join(HERE, "loopback.py"), str(LOOPBACK_PORT),
                                 os.path.join(fix, "big.bin")], LOOPBACK_PORT)
            def transfers(s, proc, r):
                limit = max(lib.curl_mib_per_s(f"http://127.0.0.1:{LOOPBACK_PORT}/", BIG) for _ in range(BIG_TRIES))
                got = max(h2_big_mib_per_s(s.url("big.bin", h2=True)) for _ in range(BIG_TRIES))
                return got, limit, got / limit if limit else 0.0
            try:
                figures = per_server(servers, roots, transfers)
            finally:
                loopback.stop()
            report.row(f"GET 256 MiB h2c, best of {BIG_TRIES}", "MiB/s", {n: f[0] for n, f in figures.items()})
            report.row("  loopback limit (h1 sendfile, curl)", "MiB/s", {n: f[1] for n, f in figures.items()})
            report.row("  share of that limit", "ratio", {n: f[2] for n, f in figures.items()}, digits=2)
        if "idle" in chosen:
            # lighttpd twice: with WebDAV on, as this server has it (the figure to hold), and serving
            # static files only.
            lighttpds = [Server("lighttpd+dav", lambda root, wrap=(): lib.start_lighttpd(root, dav=True), 8083, 8083),
                         Server("lighttpd", lambda root, wrap=(): lib.start_lighttpd(root), 8083, 8083)]
            idle, per_conn = {}, {}
            for s in [*servers, *lighttpds]:
                proc = s.start(roots.get(s.name, roots["nginx"]))
                try:
                    lib.idle_connections(s.port, 1).clear()
                    base_kib = proc.rss_kib()
                    held = lib.idle_connections(s.port)
                    idle[s.name] = proc.rss_kib() / 1024
                    per_conn[s.name] = (proc.rss_kib() - base_kib) / len(held)
                    for sock in held:
                        sock.close()
                finally:
                    proc.stop()
            report.row("RSS, 1000 idle keep-alive conns", "MiB", idle)
            report.row("RSS, 1000 idle keep-alive conns", "KiB/conn", per_conn)
            for name, what in (("lighttpd+dav", "WebDAV on, the reference"), ("lighttpd", "static files only")):
                print(f"  {name} ({what}): {idle[name]:.1f} MiB, {per_conn[name]:.1f} KiB/conn;"
                      f" kovo/{name} {idle['kovo'] / idle[name]:.2f}x", flush=True)
        print(f"\n{lib.load_average()} at the end")
    finally:
        subprocess.run(["rm", "-rf", base])
        if have_malloc_probe:
            subprocess.run(["perf", "probe", "-d", MALLOC_EVENT], capture_output=True)


if __name__ == "__main__":
    main()
