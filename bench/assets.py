"""The embedded web files: GET /editor-component.bundle.js and GET / (the file browser page) with wrk, kovo
against nginx serving the same bytes from disk, side by side.

    python3 bench/assets.py [rounds]    (KOVO_BIN=path/to/kovo_editor_ui in its build directory; default: release)
"""
import http.client
import os
import shutil
import sys
import tempfile

import lib

ROUNDS = int(sys.argv[1]) if len(sys.argv) > 1 else 3
# Where cmake/web.cmake takes the two files from: the bundle is built into the build directory's web/.
BUNDLE = os.path.join(os.path.dirname(os.path.abspath(lib.KOVO)), "web", "editor-component.bundle.js")
PAGE = os.path.join(lib.ROOT, "web", "pages", "index.html")
FILES = (("/editor-component.bundle.js", BUNDLE), ("/", PAGE))
PORTS = {"kovo": 8080, "nginx": 8081}


def fetch(port, path):
    conn = http.client.HTTPConnection("127.0.0.1", port)
    conn.request("GET", path)
    res = conn.getresponse()
    body = res.read()
    conn.close()
    return res.status, body


def main():
    lib.enter_netns()
    lib.need("wrk", "nginx", lib.KOVO, BUNDLE)
    root = tempfile.mkdtemp(prefix="kovo-bench-assets-")
    os.chmod(root, 0o755)
    shutil.copy(BUNDLE, os.path.join(root, "editor-component.bundle.js"))
    shutil.copy(PAGE, os.path.join(root, "index.html"))
    lib.give_to_peers(root)
    servers = [lib.start_kovo(root), lib.start_nginx(root)]
    try:
        for path, file in FILES:
            expected = open(file, "rb").read()
            for server, port in PORTS.items():
                status, body = fetch(port, path)
                if status != 200 or body != expected:
                    sys.exit(f"{server} GET {path}: {status}, {len(body)} bytes, not the {len(expected)} on disk")
        print(f"{lib.load_average()} at the start; wrk with 64 conns, {ROUNDS} rounds, medians\n")
        table = lib.Table(["nginx"])
        for path, file in FILES:
            figures = {server: [] for server in PORTS}
            for _ in range(ROUNDS):
                for server, port in PORTS.items():
                    figures[server].append(lib.wrk(f"http://127.0.0.1:{port}{path}", 64))
            medians = {server: lib.median(values) for server, values in figures.items()}
            table.row(f"GET {path} ({os.path.getsize(file) / 1024:,.0f} KiB)", "req/s", medians, "nginx", 1.0)
        print(f"\n{lib.load_average()} at the end")
    finally:
        for server in servers:
            server.stop()
        shutil.rmtree(root)


if __name__ == "__main__":
    main()
