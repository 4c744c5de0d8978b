"""Shared pieces of the benchmarks: a private network namespace, servers pinned to CPUs, wrk and h2load runs.

Everything runs on loopback inside a network namespace of the benchmark's own (see enter_netns), so
the fixed port 8080 never collides with anything else on the machine.
"""
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
KOVO = os.environ.get("KOVO_BIN", os.path.join(ROOT, "build/kovo_editor_ui"))
CPUS = os.cpu_count() or 2
# Servers on the first CPUs, load generators on the rest, when there are enough to split.
SERVER_CPUS = f"0-{max(0, CPUS * 2 // 3 - 1)}" if CPUS >= 4 else f"0-{CPUS - 1}"
LOAD_CPUS = f"{CPUS * 2 // 3}-{CPUS - 1}" if CPUS >= 4 else f"0-{CPUS - 1}"
SERVER_THREADS = CPUS * 2 // 3 if CPUS >= 4 else CPUS
LOAD_THREADS = max(1, CPUS - SERVER_THREADS) if CPUS >= 4 else CPUS


def enter_netns():
    """Re-runs this script inside a fresh network namespace with loopback up."""
    if os.environ.get("KOVO_BENCH_NETNS") != "1":
        env = dict(os.environ, KOVO_BENCH_NETNS="1")
        cmd = ["unshare", "-n", "sh", "-c", 'ip link set lo up && exec "$@"', "sh", sys.executable, *sys.argv]
        sys.exit(subprocess.call(cmd, env=env))


def need(*tools):
    missing = [t for t in tools if shutil.which(t) is None and not os.path.exists(t)]
    if missing:
        sys.exit("missing: " + " ".join(missing) + " (apt-get install wrk nghttp2-client nginx-light lighttpd)")


def wait_port(port, timeout=10):
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"nothing listens on {port}")


class Proc:
    def __init__(self, cmd, port, cwd=None):
        self.proc = subprocess.Popen(["taskset", "-c", SERVER_CPUS, *cmd], cwd=cwd,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_port(port)

    def pids(self):
        """This process and its children (nginx workers)."""
        out = subprocess.run(["pgrep", "-P", str(self.proc.pid)], capture_output=True, text=True).stdout.split()
        return [self.proc.pid, *map(int, out)]

    def rss_kib(self):
        total = 0
        for pid in self.pids():
            try:
                status = open(f"/proc/{pid}/status").read()
            except OSError:
                continue
            total += int(re.search(r"VmRSS:\s+(\d+)", status).group(1))
        return total

    def stop(self):
        self.proc.kill()
        self.proc.wait()


def start_kovo(content_dir):
    home = tempfile.mkdtemp(prefix="kovo-bench-home-")
    p = Proc([KOVO, "--dav-guest", "-c", content_dir], 8080, cwd=home)
    return p


NGINX_CONF = """
worker_processes {workers};
daemon off;
master_process on;
pid {dir}/nginx.pid;
error_log {dir}/error.log crit;
{modules}
events {{ worker_connections 4096; }}
http {{
    access_log off;
    sendfile on; tcp_nopush on; tcp_nodelay on;
    keepalive_timeout 120s; keepalive_requests 1000000;
    client_body_temp_path {dir}/body;
    server {{
        listen 127.0.0.1:8081;
        listen 127.0.0.1:8082 http2;
        root {root};
        location = /rpc {{ return 200 '{rpc}'; }}
        location /dav/ {{
            alias {root}/;
            dav_methods PUT DELETE MKCOL COPY MOVE;
            {dav_ext}
            create_full_put_path on;
            client_max_body_size 0;
        }}
    }}
}}
"""


def start_nginx(root, dav_ext=False):
    work = tempfile.mkdtemp(prefix="kovo-bench-nginx-")
    module = "/usr/lib/nginx/modules/ngx_http_dav_ext_module.so"
    modules = f"load_module {module};" if dav_ext and os.path.exists(module) else ""
    ext = "dav_ext_methods PROPFIND OPTIONS;" if modules else ""
    rpc = '{"error":{"code":-32603,"message":"Internal error: RPC proxy not yet implemented"},"jsonrpc":"2.0"}'
    with open(os.path.join(work, "nginx.conf"), "w") as f:
        f.write(NGINX_CONF.format(workers=SERVER_THREADS, dir=work, root=root, rpc=rpc, modules=modules,
                                  dav_ext=ext))
    return Proc(["nginx", "-c", os.path.join(work, "nginx.conf"), "-p", work], 8081)


def start_lighttpd(root):
    work = tempfile.mkdtemp(prefix="kovo-bench-lighttpd-")
    conf = os.path.join(work, "lighttpd.conf")
    with open(conf, "w") as f:
        f.write(f'server.document-root = "{root}"\nserver.port = 8083\nserver.bind = "127.0.0.1"\n'
                f'server.max-connections = 8192\nserver.max-fds = 16384\n'
                + ('server.modules += ("mod_webdav")\nwebdav.activate = "enable"\n'
                   if os.path.exists("/usr/lib/lighttpd/mod_webdav.so") else "") +
                f'server.feature-flags += ("server.h2proto" => "enable")\n')
    return Proc(["lighttpd", "-D", "-f", conf], 8083)


WRK_POST = """
wrk.method = "POST"
wrk.body = "{{}}"
wrk.headers["Content-Type"] = "application/json"
"""


def wrk(url, conns=64, seconds=8, method="GET"):
    """Requests per second."""
    cmd = ["taskset", "-c", LOAD_CPUS, "wrk", f"-t{min(LOAD_THREADS, conns)}", f"-c{conns}", f"-d{seconds}s"]
    script = None
    if method == "POST":
        script = tempfile.NamedTemporaryFile("w", suffix=".lua", delete=False)
        script.write(WRK_POST)
        script.close()
        cmd += ["-s", script.name]
    out = subprocess.run(cmd + [url], capture_output=True, text=True).stdout
    if script:
        os.unlink(script.name)
    m = re.search(r"Requests/sec:\s+([\d.]+)", out)
    return float(m.group(1)) if m else 0.0


def h2load(url, conns=64, streams=10, requests=400000, method="GET"):
    cmd = ["taskset", "-c", LOAD_CPUS, "h2load", f"-t{min(LOAD_THREADS, conns)}", f"-c{conns}", f"-m{streams}",
           f"-n{requests}"]
    if method == "POST":
        data = tempfile.NamedTemporaryFile("wb", delete=False)
        data.write(b"{}")
        data.close()
        cmd += ["-d", data.name]
    out = subprocess.run(cmd + [url], capture_output=True, text=True).stdout
    m = re.search(r"finished in [\d.]+\w*, ([\d.]+) req/s", out)
    ok = re.search(r"status codes: (\d+) 2xx", out)
    return float(m.group(1)) if m else 0.0


def idle_connections(port, count=1000):
    """Opens `count` keep-alive connections that each made one request, and leaves them open."""
    socks = []
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(b"GET /missing HTTP/1.1\r\nHost: x\r\n\r\n")
        socks.append(s)
    for s in socks:
        s.recv(65536)
    time.sleep(0.5)
    return socks


def row(name, unit, ours, theirs, peer):
    ratio = ours / theirs if theirs else float("nan")
    print(f"| {name:<44} | {unit:<7} | {ours:>12,.1f} | {theirs:>12,.1f} ({peer}) | {ratio:5.2f}x |", flush=True)


def header():
    print(f"| {'workload':<44} | {'unit':<7} | {'kovo':>12} | {'peer':>19} | ratio |")
    print(f"|{'-' * 46}|{'-' * 9}|{'-' * 14}|{'-' * 21}|-------|", flush=True)
