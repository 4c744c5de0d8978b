"""Server core: POST /rpc and a 404 fallback over HTTP/1.1 (wrk) and h2c (h2load) against nginx,
and memory idle and with 1000 idle keep-alive connections against lighttpd.

    python3 bench/core.py        (after ./test or a build; installs nothing)
"""
import tempfile

import lib

lib.enter_netns()
lib.need("wrk", "h2load", "nginx", "lighttpd", lib.KOVO)

root = tempfile.mkdtemp(prefix="kovo-bench-root-")
kovo = lib.start_kovo(root)
nginx = lib.start_nginx(root)
try:
    lib.header()
    for path, method in (("/rpc", "POST"), ("/missing", "GET")):
        ours = lib.wrk(f"http://127.0.0.1:8080{path}", method=method)
        theirs = lib.wrk(f"http://127.0.0.1:8081{path}", method=method)
        lib.row(f"HTTP/1.1 {method} {path}, 64 conns", "req/s", ours, theirs, "nginx")
        ours = lib.h2load(f"http://127.0.0.1:8080{path}", method=method)
        theirs = lib.h2load(f"http://127.0.0.1:8082{path}", method=method)
        lib.row(f"h2c {method} {path}, 64 conns x 10 streams", "req/s", ours, theirs, "nginx")
finally:
    nginx.stop()
    kovo.stop()

kovo = lib.start_kovo(root)
light = lib.start_lighttpd(root)
try:
    lib.idle_connections(8080, 1).clear()
    lib.idle_connections(8083, 1).clear()
    ours_idle, theirs_idle = kovo.rss_kib() / 1024, light.rss_kib() / 1024
    lib.row("RSS idle (after 1 GET)", "MiB", ours_idle, theirs_idle, "lighttpd")
    held = lib.idle_connections(8080) + lib.idle_connections(8083)
    lib.row("RSS, 1000 idle keep-alive conns", "MiB", kovo.rss_kib() / 1024, light.rss_kib() / 1024, "lighttpd")
    for s in held:
        s.close()
finally:
    light.stop()
    kovo.stop()
