"""Server core: POST /rpc and a 404 fallback over HTTP/1.1 (wrk) and h2c (h2load) against nginx,
and memory idle and with 1000 idle keep-alive connections against lighttpd.

    python3 bench/core.py        (builds the release preset; installs nothing)
"""
import os
import tempfile

import lib

lib.enter_netns()
lib.need("wrk", "h2load", "nginx", "lighttpd", lib.KOVO)

root = tempfile.mkdtemp(prefix="kovo-bench-root-")
os.chmod(root, 0o755)
print(f"{lib.load_average()} at the start\n")
kovo = lib.start_kovo(root)
nginx = lib.start_nginx(root)
try:
    table = lib.Table(["nginx"])
    for path, lua, data in (("/rpc", lib.WRK_POST, b"{}"), ("/missing", None, None)):
        method = "POST" if lua else "GET"
        missing = lua is None  # its 404 is the answer measured
        figures = {"kovo": lib.wrk(f"http://127.0.0.1:8080{path}", lua=lua, any_status=missing),
                   "nginx": lib.wrk(f"http://127.0.0.1:8081{path}", lua=lua, any_status=missing)}
        table.row(f"HTTP/1.1 {method} {path}, 64 conns", "req/s", figures, "nginx", 1.0)
        figures = {"kovo": lib.h2load(f"http://127.0.0.1:8080{path}", data=data, any_status=missing),
                   "nginx": lib.h2load(f"http://127.0.0.1:8082{path}", data=data, any_status=missing)}
        table.row(f"h2c {method} {path}, 64 conns x 10 streams", "req/s", figures, "nginx", 1.0)
finally:
    nginx.stop()
    kovo.stop()

kovo = lib.start_kovo(root)
light = lib.start_lighttpd(root)
try:
    print()
    table = lib.Table(["lighttpd"])
    lib.idle_connections(8080, 1).clear()
    lib.idle_connections(8083, 1).clear()
    figures = {"kovo": kovo.rss_kib() / 1024, "lighttpd": light.rss_kib() / 1024}
    table.row("RSS idle (after 1 GET)", "MiB", figures, "lighttpd", 1.0, lower_is_better=True)
    held = lib.idle_connections(8080) + lib.idle_connections(8083)
    figures = {"kovo": kovo.rss_kib() / 1024, "lighttpd": light.rss_kib() / 1024}
    table.row("RSS, 1000 idle keep-alive conns", "MiB", figures, "lighttpd", 1.0, lower_is_better=True)
    for s in held:
        s.close()
finally:
    light.stop()
    kovo.stop()
