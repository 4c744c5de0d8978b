"""The editor's file API (--file-api) against WebDAV on the same server, and the listing against
PROPFIND Depth 1 on this server and on nginx (dav-ext), all over copies of one fixture (hard links).

GET /api/files of a 10,000-file directory against PROPFIND Depth 1 of it (allprop, and the five
properties clients ask for); GET /api/file of 4 KiB against GET /dav/; POST /api/file of 4 KiB against
PUT /dav/, new names each; the RSS peak along the listing size. Answer sizes go to standard error.
With KOVO_BEFORE=path (another build, e.g. before a change), the listing and memory workloads measure
that build too, in a "before" column: the two take port 8080 in turn, rounds interleaved.

    python3 bench/file_api.py [rounds [workload...]]    workloads: listing load save memory (default: all)
    (KOVO_BIN=path/to/kovo_editor_ui; installs nginx with dav-ext when missing)
"""
import http.client
import os
import subprocess
import sys
import tempfile

import lib
from lib import PROPFIND_BODIES, WRK_PROPFIND, WRK_PUT, served_copy, write_files

ROUNDS = int(sys.argv[1]) if len(sys.argv) > 1 else 3
BEFORE = os.environ.get("KOVO_BEFORE")
BUILDS = ["kovo", "before"] if BEFORE else ["kovo"]
PEERS = ["before", "nginx"] if BEFORE else ["nginx"]
LIST_FILES = 10_000
CONNS = {"listing": 16, "load": 64, "save": 32}

# The PUT of a new name per request, as a save.
WRK_SAVE = WRK_PUT.replace('wrk.format("PUT"', 'wrk.format("POST"')


class Kovo:
    """The kovo build being measured on port 8080 over its tree: this one, or the one before, in turn."""

    def __init__(self, root):
        self.root, self.build, self.proc = root, None, None
        self.use("kovo")

    def use(self, build):
        if build != self.build:
            self.stop()
            self.proc = start_build(self.root, build)
            self.build = build

    def stop(self):
        if self.proc:
            self.proc.stop()
        self.proc = self.build = None


def start_build(root, build):
    return lib.start_kovo(root, "--file-api", binary=BEFORE if build == "before" else None)


def build_fixture(base):
    fixture = os.path.join(base, "fixture")
    write_files(os.path.join(fixture, "list"), LIST_FILES, 64)
    with open(os.path.join(fixture, "small.txt"), "wb") as f:
        f.write(os.urandom(4096))
    return fixture


def answer_size(port, method, path, headers=None, body=None):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    conn.request(method, path, body=body, headers=headers or {})
    res = conn.getresponse()
    data = res.read()
    conn.close()
    return f"{res.status} {len(data) / 1e6:.2f} MB"


def rounds(measures):
    """ROUNDS rounds of every measure in turn, so that a noisy moment hits them all; medians. Every other
    round runs them in the opposite order, so that none always runs just after another (the files a save
    run leaves are still being written back during the next run)."""
    figures = {name: [] for name in measures}
    for r in range(ROUNDS):
        order = list(measures.items())
        for name, measure in order[::-1] if r % 2 else order:
            figures[name].append(measure(r))
    return {name: lib.median(values) for name, values in figures.items()}


def listing(table, roots, kovo):
    url = "http://127.0.0.1:{port}{path}"

    def on(build, port, path, lua=None):
        def measure(r):
            if build:
                kovo.use(build)
            return lib.wrk(url.format(port=port, path=path), CONNS["listing"], lua=lua)
        return measure
    measures = {}
    for build in BUILDS:
        measures[f"{build} api"] = on(build, 8080, "/api/files?path=list")
        for kind, body in PROPFIND_BODIES.items():
            measures[f"{build} {kind}"] = on(build, 8080, "/dav/list/", WRK_PROPFIND.format(body=body))
    for kind, body in PROPFIND_BODIES.items():
        measures[f"nginx {kind}"] = on(None, 8081, "/dav/list/", WRK_PROPFIND.format(body=body))
    figures = rounds(measures)
    kovo.use("kovo")
    for kind in PROPFIND_BODIES:
        table.row(f"GET /api/files, {LIST_FILES // 1000}k files", "req/s",
                  {build: figures[f"{build} api"] for build in BUILDS},
                  (f"PROPFIND {kind}", figures[f"kovo {kind}"]), 2.0)
    for kind in PROPFIND_BODIES:
        table.row(f"PROPFIND Depth 1, {LIST_FILES // 1000}k files, {kind}", "req/s",
                  {name: figures[f"{name} {kind}"] for name in [*BUILDS, "nginx"]}, "nginx", 2.0)
    sizes = [f"/api/files {answer_size(8080, 'GET', '/api/files?path=list')}"]
    for kind, body in PROPFIND_BODIES.items():
        for name, port in (("kovo", 8080), ("nginx", 8081)):
            sizes.append(f"{name} PROPFIND {kind} "
                         f"{answer_size(port, 'PROPFIND', '/dav/list/', {'Depth': '1'}, body)}")
    print("answers: " + "; ".join(sizes), file=sys.stderr)


def load(table, roots, kovo):
    figures = rounds({
        "api": lambda r: lib.wrk("http://127.0.0.1:8080/api/file?path=small.txt", CONNS["load"]),
        "dav": lambda r: lib.wrk("http://127.0.0.1:8080/dav/small.txt", CONNS["load"]),
    })
    table.row(f"GET /api/file 4 KiB, {CONNS['load']} conns", "req/s", {"kovo": figures["api"]},
              ("GET /dav/", figures["dav"]), 0.9)


def save(table, roots, kovo):
    def write(script, prefix, folder):
        def measure(r):
            os.makedirs(os.path.join(roots["kovo"], f"{folder}-{r}"))
            return lib.wrk("http://127.0.0.1:8080/", CONNS["save"], lua=script.format(prefix=prefix.format(r=r)))
        return measure
    figures = rounds({
        "api": write(WRK_SAVE, "/api/file?path=post-{r}%2F", "post"),
        "dav": write(WRK_PUT, "/dav/put-{r}/", "put"),
    })
    table.row(f"POST /api/file 4 KiB, new names, {CONNS['save']} conns", "req/s", {"kovo": figures["api"]},
              ("PUT /dav/", figures["dav"]), 0.9)


def memory(table, roots, kovo):
    """kovo's RSS peak while one client reads a listing, by listing size and kind, each on a fresh process."""
    kovo.stop()  # each listing size gets a fresh process on the same port
    requests = {"GET /api/files": ("GET", "/api/files?path={name}", {}),
                "PROPFIND Depth 1": ("PROPFIND", "/dav/{name}/", {"Depth": "1"})}
    peaks = {(build, kind): {} for build in BUILDS for kind in requests}
    for count in (1_000, 10_000, 100_000):
        name = f"listing-{count}"
        write_files(os.path.join(roots["kovo"], name), count, 0)
        for (build, kind), by_count in peaks.items():
            method, path, headers = requests[kind]
            proc = start_build(roots["kovo"], build)
            try:
                with lib.RssPeak(proc) as rss:
                    conn = http.client.HTTPConnection("127.0.0.1", 8080, timeout=600)
                    conn.request(method, path.format(name=name), headers=headers)
                    res = conn.getresponse()
                    while res.read(1 << 16):
                        pass
                    conn.close()
                by_count[count] = rss.peak
            finally:
                proc.stop()
    for kind in requests:
        for count in (10_000, 100_000):
            table.row(f"RSS peak, {kind} of {count:,} entries", "MiB",
                      {build: peaks[build, kind][count] for build in BUILDS},
                      ("1,000 entries", peaks["kovo", kind][1_000]), 1.5, lower_is_better=True)


WORKLOADS = {"listing": listing, "load": load, "save": save, "memory": memory}  # memory last: it stops the server


def main():
    chosen = sys.argv[2:] or list(WORKLOADS)
    lib.enter_netns("nginx-light", "libnginx-mod-http-dav-ext")
    lib.need("wrk", "nginx", lib.KOVO)
    base = tempfile.mkdtemp(prefix="kovo-bench-file-api-")
    os.chmod(base, 0o755)  # nginx's workers must reach their tree
    fixture = build_fixture(base)
    roots = {name: served_copy(fixture, base, name) for name in ["kovo", "nginx"]}
    kovo = Kovo(roots["kovo"])
    servers = [kovo, lib.start_nginx(roots["nginx"], dav_ext=True)]
    try:
        print(f"{lib.load_average()} at the start; {ROUNDS} rounds, medians\n")
        table = lib.Table(PEERS)
        for name in chosen:
            WORKLOADS[name](table, roots, kovo)
        print(f"\n{lib.load_average()} at the end")
    finally:
        for server in servers:
            server.stop()
        subprocess.run(["rm", "-rf", base])


if __name__ == "__main__":
    main()
