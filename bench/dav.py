"""WebDAV at /dav/: kovo against nginx (+ dav-ext), Apache httpd (mpm_event, mod_dav_fs) and lighttpd
(mod_webdav), all serving copies of one fixture (hard links: the same files and page cache), side by side.

GET 4 KiB and 1 MiB (wrk), h2c GET 4 KiB (h2load), GET 256 MiB (curl) against a sendfile loopback limit,
PUT of new 4 KiB files against write + fdatasync + rename on the same disk, PROPFIND Depth 1 of 10,000
files (allprop, and five named properties), COPY and DELETE of a 10,000-file tree; RSS during the big
transfers and along the listing size. Servers on two thirds of the CPUs the script may use, load generators on
the rest.

    python3 bench/dav.py [rounds [workload...]]    workloads: get h2c big put propfind copy (default: all)
    (KOVO_BIN=path/to/kovo_editor_ui; installs missing peers)
"""
import http.client
import os
import re
import subprocess
import sys
import tempfile
import threading
import time

import lib

ROUNDS = int(sys.argv[1]) if len(sys.argv) > 1 else 3
PEERS = ["nginx", "apache", "lighttpd"]
BIG = 256 << 20
LIST_FILES = 10_000
TREE_DIRS, TREE_FILES = 100, 100  # a tree of TREE_DIRS directories of TREE_FILES files each
LOOPBACK_PORT = 8090
PUT_CONNS = 32

class Target:
    def __init__(self, name, proc, port, h2_port, root):
        self.name, self.proc, self.port, self.h2_port, self.root = name, proc, port, h2_port, root

    def url(self, path, h2=False):
        return f"http://127.0.0.1:{self.h2_port if h2 else self.port}/dav/{path}"

    def request(self, method, path, headers=None, body=None, read=True):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=600)
        conn.request(method, f"/dav/{path}", body=body, headers=headers or {})
        res = conn.getresponse()
        data = res.read() if read else res
        return res.status, data, conn


def build_fixture(base):
    fixture = os.path.join(base, "fixture")
    os.makedirs(fixture)
    for name, size in (("small.bin", 4096), ("medium.bin", 1 << 20)):
        with open(os.path.join(fixture, name), "wb") as f:
            f.write(os.urandom(size))
    with open(os.path.join(fixture, "big.bin"), "wb") as f:
        for _ in range(BIG >> 24):
            f.write(os.urandom(1 << 24))
    lib.write_files(os.path.join(fixture, "list"), LIST_FILES, 64)
    for d in range(TREE_DIRS):
        lib.write_files(os.path.join(fixture, "tree", f"dir-{d:03d}"), TREE_FILES, 1024)
    return fixture


def start_targets(fixture, base):
    roots = {name: lib.served_copy(fixture, base, name) for name in ["kovo", *PEERS]}
    return [
        Target("kovo", lib.start_kovo(roots["kovo"]), 8080, 8080, roots["kovo"]),
        Target("nginx", lib.start_nginx(roots["nginx"], dav_ext=True), 8081, 8082, roots["nginx"]),
        Target("apache", lib.start_apache(roots["apache"]), 8084, 8084, roots["apache"]),
        Target("lighttpd", lib.start_lighttpd(roots["lighttpd"], dav=True), 8083, 8083, roots["lighttpd"]),
    ]


def per_target(targets, measure, pick=lib.median):
    """ROUNDS rounds, each measuring every target in turn, so that a noisy moment hits them all."""
    figures = {t.name: [] for t in targets}
    for r in range(ROUNDS):
        for t in targets:
            figures[t.name].append(measure(t, r))
    return {name: pick(values) for name, values in figures.items()}


def synced_writes(directory, conns, seconds):
    """Creates 4 KiB files with write + fdatasync + rename from `conns` threads on the server CPUs; per second."""
    os.makedirs(directory)
    data = b"x" * 4096
    counts = [0] * conns
    stop = time.time() + seconds

    def work(i):
        while time.time() < stop:
            temp = os.path.join(directory, f".tmp-{i}-{counts[i]}")
            fd = os.open(temp, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
            os.write(fd, data)
            os.fdatasync(fd)
            os.close(fd)
            os.rename(temp, os.path.join(directory, f"{i}-{counts[i]}"))
            counts[i] += 1

    own = os.sched_getaffinity(0)
    os.sched_setaffinity(0, lib.cpu_set(lib.SERVER_CPUS))  # the threads inherit it
    threads = [threading.Thread(target=work, args=(i,)) for i in range(conns)]
    started = time.time()
    for t in threads:
        t.start()
    os.sched_setaffinity(0, own)
    for t in threads:
        t.join()
    return sum(counts) / (time.time() - started)


def timed(target, method, path, headers, ok):
    started = time.time()
    status, _, conn = target.request(method, path, headers)
    conn.close()
    if status not in ok:
        print(f"  ({target.name} {method} /dav/{path}: {status})", file=sys.stderr)
        return float("inf")
    return time.time() - started


def copy_then_delete(targets, table, base, memory):
    """COPY of the tree to a new name (lighttpd answers 200); DELETE of a copy the harness made and flushed
    to disk beforehand, the same for every server (files with blocks on disk cost more to delete than files
    still only in memory). Files per second."""
    files = TREE_DIRS * TREE_FILES
    took = {t.name: {"COPY": [], "DELETE": []} for t in targets}
    for r in range(ROUNDS):
        for t in targets:
            subprocess.run(["cp", "-a", os.path.join(t.root, "tree"), os.path.join(t.root, f"doomed-{r}")], check=True)
        os.sync()
        for t in targets:
            took[t.name]["COPY"].append(timed(t, "COPY", "tree/", {
                "Destination": t.url(f"copy-{r}/"), "Depth": "infinity", "Overwrite": "F"}, (200, 201, 204)))
            took[t.name]["DELETE"].append(timed(t, "DELETE", f"doomed-{r}/", {"Depth": "infinity"}, (200, 204)))
    for method in ("COPY", "DELETE"):
        figures = {name: files / min(times[method]) for name, times in took.items()}
        best = max(PEERS, key=lambda p: figures[p])
        table.row(f"{method} of a {files:,}-file tree, best of {ROUNDS}", "files/s", figures,
                  (f"best {best}", figures[best]), 1.0)


def big_get(targets, table):
    """Best of ROUNDS curl downloads of 256 MiB, the loopback limit taken in the same rounds; gives each
    server's RSS before and its peak during its downloads."""
    loopback = lib.Proc([sys.executable, os.path.join(os.path.dirname(__file__), "loopback.py"),
                         str(LOOPBACK_PORT), os.path.join(targets[0].root, "big.bin")], LOOPBACK_PORT)
    speeds = {t.name: [] for t in targets}
    speeds["loopback"] = []
    peaks = {t.name: 0.0 for t in targets}
    before = {t.name: t.proc.rss_kib() / 1024 for t in targets}
    try:
        for _ in range(ROUNDS):
            speeds["loopback"].append(lib.curl_mib_per_s(f"http://127.0.0.1:{LOOPBACK_PORT}/", BIG))
            for t in targets:
                with lib.RssPeak(t.proc) as rss:
                    speeds[t.name].append(lib.curl_mib_per_s(t.url("big.bin"), BIG))
                peaks[t.name] = max(peaks[t.name], rss.peak)
    finally:
        loopback.stop()
    best = {name: max(values) for name, values in speeds.items()}
    table.row(f"GET 256 MiB (curl), best of {ROUNDS}", "MiB/s", best, ("loopback", best["loopback"]), 0.9)
    return before, peaks


def propfind_counts(targets, kind):
    """What each server answers to the benchmark's PROPFIND: size and number of response elements."""
    notes = []
    for t in targets:
        status, body, conn = t.request("PROPFIND", "list/", {"Depth": "1", "Content-Type": "application/xml"},
                                       lib.PROPFIND_BODIES[kind])
        conn.close()
        responses = len(re.findall(rb"<(?:\w+:)?response[\s>]", body))
        notes.append(f"{t.name} {status} {len(body) / 1e6:.2f} MB {responses:,} responses")
    return f"PROPFIND {kind} answers: " + "; ".join(notes)


def propfind_rss(root):
    """kovo's RSS peak while one client reads a Depth 1 listing, each listing size on a fresh process."""
    peaks = {}
    for count in (1_000, 10_000, 100_000):
        name = f"listing-{count}"
        lib.write_files(os.path.join(root, name), count, 0)
        kovo = Target("kovo", lib.start_kovo(root), 8080, 8080, root)
        try:
            with lib.RssPeak(kovo.proc) as rss:
                status, res, conn = kovo.request("PROPFIND", f"{name}/", {"Depth": "1"}, read=False)
                while res.read(1 << 16):
                    pass
                conn.close()
            peaks[count] = rss.peak
        finally:
            kovo.proc.stop()
    return peaks


def gets(targets, table, base, memory):
    for name, path, conns in (("GET 4 KiB, 64 conns", "small.bin", 64), ("GET 1 MiB, 32 conns", "medium.bin", 32)):
        table.row(name, "req/s", per_target(targets, lambda t, r: lib.wrk(t.url(path), conns)), "nginx", 1.0)


def h2c_get(targets, table, base, memory):
    figures = per_target(targets, lambda t, r: lib.h2load(t.url("small.bin", h2=True), 64, 10))
    table.row("h2c GET 4 KiB, 64 conns x 10 streams", "req/s", figures, "nginx", 1.0)


def big(targets, table, base, memory):
    before, peaks = big_get(targets, table)
    memory.append(("RSS peak during the 256 MiB GETs", peaks, ("kovo before", before["kovo"])))


def put(targets, table, base, memory):
    def measure(t, r):
        os.makedirs(os.path.join(t.root, f"put-{r}"))
        lib.give_to_peers(os.path.join(t.root, f"put-{r}"))
        return lib.wrk(t.url(f"put-{r}/"), PUT_CONNS, lua=lib.WRK_PUT.format(prefix=f"/dav/put-{r}/"))
    figures = per_target(targets, measure)
    baseline = lib.median([synced_writes(os.path.join(base, f"synced-{r}"), PUT_CONNS, 5) for r in range(ROUNDS)])
    table.row(f"PUT 4 KiB, new names, {PUT_CONNS} conns", "req/s", figures, ("synced", baseline), 0.8)


def propfind(targets, table, base, memory):
    for kind, body in lib.PROPFIND_BODIES.items():
        lua = lib.WRK_PROPFIND.format(body=body)
        figures = per_target(targets, lambda t, r: lib.wrk(t.url("list/"), 16, lua=lua))
        table.row(f"PROPFIND Depth 1, {LIST_FILES // 1000}k files, {kind}", "req/s", figures, "nginx", 2.0)
        print(propfind_counts(targets, kind), file=sys.stderr)


WORKLOADS = {"get": gets, "h2c": h2c_get, "big": big, "put": put, "propfind": propfind, "copy": copy_then_delete}


def main():
    chosen = sys.argv[2:] or list(WORKLOADS)
    lib.enter_netns("nginx-light", "libnginx-mod-http-dav-ext", "apache2", "lighttpd", "lighttpd-mod-webdav")
    lib.need("wrk", "h2load", "curl", "nginx", "apache2", "lighttpd", lib.KOVO)
    base = tempfile.mkdtemp(prefix="kovo-bench-dav-")
    os.chmod(base, 0o755)  # the peers' workers must reach their trees
    fixture = build_fixture(base)
    targets = start_targets(fixture, base)
    try:
        print(f"{lib.load_average()} at the start; {ROUNDS} rounds, medians unless said otherwise\n")
        table = lib.Table(PEERS)
        memory = []
        for name in chosen:
            WORKLOADS[name](targets, table, base, memory)
        print(f"\n{lib.load_average()} at the end of the load runs\n")
        if "propfind" in chosen:
            targets[0].proc.stop()
            peaks = propfind_rss(targets[0].root)
            for count in (10_000, 100_000):
                memory.append((f"RSS peak, PROPFIND of {count:,} entries", {"kovo": peaks[count]},
                               ("1,000 entries", peaks[1_000])))
        if memory:
            table = lib.Table(PEERS)
            for name, figures, reference in memory:
                table.row(name, "MiB", figures, reference, 1.5, lower_is_better=True)
    finally:
        for t in targets:
            t.proc.stop()
        subprocess.run(["rm", "-rf", base])


if __name__ == "__main__":
    main()
