"""Shared pieces of the benchmarks: a private network namespace, servers pinned to CPUs, the peer servers,
wrk, h2load and curl runs, RSS sampling and the result table.

Everything runs on loopback inside a network namespace of the benchmark's own (see enter_netns), so
the fixed port 8080 never collides with anything else on the machine.
"""
import os
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
# The release preset's stripped binary unless KOVO_BIN names another; enter_netns builds it first.
KOVO = os.environ.get("KOVO_BIN", os.path.join(ROOT, "build-release/kovo_editor_ui"))
# The CPUs this run may use (a taskset around the bench keeps the others free).
ALLOWED_CPUS = sorted(os.sched_getaffinity(0))
CPUS = len(ALLOWED_CPUS) or 2
# Servers on the first CPUs, load generators on the rest, when there are enough to split.
SERVER_CPUS = ",".join(map(str, ALLOWED_CPUS[:CPUS * 2 // 3] if CPUS >= 4 else ALLOWED_CPUS))
LOAD_CPUS = ",".join(map(str, ALLOWED_CPUS[CPUS * 2 // 3:] if CPUS >= 4 else ALLOWED_CPUS))
SERVER_THREADS = CPUS * 2 // 3 if CPUS >= 4 else CPUS
LOAD_THREADS = max(1, CPUS - SERVER_THREADS) if CPUS >= 4 else CPUS
# Peer workers drop to this user, so the served trees must be theirs.
PEER_USER = "www-data"


def cpu_set(cpus):
    """The CPUs of a list as taskset takes it ("2,3,7-9")."""
    out = set()
    for part in cpus.split(","):
        first, _, last = part.partition("-")
        out.update(range(int(first), int(last or first) + 1))
    return out


def enter_netns(*packages):
    """Re-runs this script inside a fresh network namespace with loopback up, after installing the Debian
    packages it needs (the namespace has no network) and bringing the release build up to date (unless
    KOVO_BIN names the binary), so the figures are those of the sources."""
    if os.environ.get("KOVO_BENCH_NETNS") != "1":
        apt_install(*packages)
        if "KOVO_BIN" not in os.environ:
            for step in (["cmake", "--preset", "release"], ["cmake", "--build", "--preset", "release"]):
                subprocess.run(step, cwd=ROOT, check=True, stdout=subprocess.DEVNULL)
        env = dict(os.environ, KOVO_BENCH_NETNS="1")
        cmd = ["unshare", "-n", "sh", "-c", 'ip link set lo up && exec "$@"', "sh", sys.executable, *sys.argv]
        sys.exit(subprocess.call(cmd, env=env))


def need(*tools):
    missing = [t for t in tools if shutil.which(t) is None and not os.path.exists(t)]
    if missing:
        sys.exit("missing: " + " ".join(missing) + " (apt-get install wrk nghttp2-client curl nginx-light lighttpd)")


def apt_install(*packages):
    """Installs the Debian packages not installed yet."""
    missing = [p for p in packages
               if subprocess.run(["dpkg", "-s", p], capture_output=True).returncode != 0]
    if missing:
        env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
        subprocess.run(["apt-get", "install", "-y", "-q", *missing], env=env, check=True,
                       stdout=subprocess.DEVNULL)


def load_average():
    return "load average " + " ".join(open("/proc/loadavg").read().split()[:3])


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
    """A server on the server CPUs; `wrap` goes before its command (as `perf stat ... --`)."""

    def __init__(self, cmd, port, cwd=None, wrap=()):
        self.wrapped = bool(wrap)
        self.proc = subprocess.Popen(["taskset", "-c", SERVER_CPUS, *wrap, *cmd], cwd=cwd,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_port(port)

    def pids(self):
        """This process and its children (nginx and Apache workers)."""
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
        """Asks the master to stop its workers, then kills whatever of them is left, by pid. Idempotent.
        A wrapped server is stopped first, so that its wrapper reports and ends."""
        if self.proc.poll() is not None:
            return
        children = self.pids()[1:]
        if self.wrapped:
            for pid in children:
                os.kill(pid, 15)
            try:
                self.proc.wait(timeout=10)
                return
            except subprocess.TimeoutExpired:
                pass
        self.proc.terminate()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        for pid in children:
            try:
                os.kill(pid, 9)
            except ProcessLookupError:
                pass


class RssPeak:
    """Samples a server's RSS in the background while the block runs; .peak and .before in MiB."""

    def __init__(self, proc, interval=0.01):
        self.proc, self.interval = proc, interval

    def __enter__(self):
        self.before = self.peak = self.proc.rss_kib() / 1024
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._sample)
        self.thread.start()
        return self

    def _sample(self):
        while not self.done.is_set():
            self.peak = max(self.peak, self.proc.rss_kib() / 1024)
            time.sleep(self.interval)

    def __exit__(self, *exc):
        self.done.set()
        self.thread.join()


def start_kovo(content_dir, *extra_args, wrap=(), binary=None):
    home = tempfile.mkdtemp(prefix="kovo-bench-home-")
    # Earlier versions go to the run's own folder, never to the home folder of whoever runs the bench.
    if "--no-history" not in extra_args and "--history-dir" not in extra_args:
        extra_args = (*extra_args, "--history-dir", os.path.join(home, "history"))
    return Proc([binary or KOVO, "--dav-guest", *extra_args, "-c", content_dir], 8080, cwd=home, wrap=wrap)


def give_to_peers(path):
    subprocess.run(["chown", "-R", f"{PEER_USER}:{PEER_USER}", path], check=True)


def write_files(directory, count, size, prefix="entry"):
    os.makedirs(directory, exist_ok=True)
    data = b"k" * size
    for i in range(count):
        with open(os.path.join(directory, f"{prefix}-{i:06d}.txt"), "wb") as f:
            f.write(data)


def served_copy(fixture, base, name):
    """A copy of the fixture for one server, in hard links: the same files and page cache for all."""
    root = os.path.join(base, name)
    subprocess.run(["cp", "-al", fixture, root], check=True)
    give_to_peers(root)
    return root


def peer_workdir(name):
    work = tempfile.mkdtemp(prefix=f"kovo-bench-{name}-")
    give_to_peers(work)
    return work


NGINX_CONF = """
user {user};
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


def start_nginx(root, dav_ext=False, wrap=()):
    """nginx on 8081 (HTTP/1.1) and 8082 (h2c): `root` at / and at /dav/."""
    work = peer_workdir("nginx")
    module = "/usr/lib/nginx/modules/ngx_http_dav_ext_module.so"
    modules = f"load_module {module};" if dav_ext and os.path.exists(module) else ""
    ext = "dav_ext_methods PROPFIND OPTIONS;" if modules else ""
    rpc = '{"error":{"code":-32603,"message":"Internal error: RPC proxy not yet implemented"},"jsonrpc":"2.0"}'
    with open(os.path.join(work, "nginx.conf"), "w") as f:
        f.write(NGINX_CONF.format(user=PEER_USER, workers=SERVER_THREADS, dir=work, root=root, rpc=rpc,
                                  modules=modules, dav_ext=ext))
    return Proc(["nginx", "-c", os.path.join(work, "nginx.conf"), "-p", work], 8081, wrap=wrap)


LIGHTTPD_DAV = """
server.modules += ("mod_alias", "mod_webdav")
alias.url = ("/dav/" => "{root}/")
$HTTP["url"] =^ "/dav/" {{
    webdav.activate = "enable"
    webdav.sqlite-db-name = "{dir}/webdav.db"
}}
"""


def start_lighttpd(root, dav=False):
    """lighttpd on 8083, h2c by prior knowledge on the same port; with `dav`, `root` at /dav/ read+write."""
    work = peer_workdir("lighttpd")
    conf = os.path.join(work, "lighttpd.conf")
    with open(conf, "w") as f:
        f.write(f'server.document-root = "{root}"\nserver.port = 8083\nserver.bind = "127.0.0.1"\n'
                f'server.username = "{PEER_USER}"\nserver.groupname = "{PEER_USER}"\n'
                f'server.max-connections = 8192\nserver.max-fds = 16384\nserver.max-keep-alive-idle = 120\n'
                f'server.feature-flags += ("server.h2proto" => "enable")\n')
        if dav:
            f.write(LIGHTTPD_DAV.format(root=root, dir=work))
    return Proc(["lighttpd", "-D", "-f", conf], 8083)


APACHE_CONF = """
ServerName 127.0.0.1
Listen 127.0.0.1:8084
PidFile {dir}/httpd.pid
DefaultRuntimeDir {dir}
Mutex file:{dir} default
ErrorLog {dir}/error.log
LogLevel crit
User {user}
Group {user}
{modules}
ServerLimit {workers}
StartServers {workers}
ThreadsPerChild 64
MaxRequestWorkers {threads}
MinSpareThreads {threads}
MaxSpareThreads {threads}
AsyncRequestWorkerFactor 8
KeepAlive On
MaxKeepAliveRequests 0
KeepAliveTimeout 120
EnableSendfile On
EnableMMAP On
Protocols h2c http/1.1
TypesConfig /etc/mime.types
DocumentRoot {root}
DavLockDB {dir}/DavLock
Alias /dav/ {root}/
<Directory />
    AllowOverride None
    Options FollowSymLinks
    Require all granted
</Directory>
<Directory {root}>
    Dav On
</Directory>
"""

APACHE_MODULES = ("mpm_event", "authz_core", "alias", "mime", "dav", "dav_fs", "http2")


def start_apache(root):
    """Apache httpd (mpm_event, mod_dav_fs) on 8084, h2c on the same port: `root` at /dav/ read+write."""
    work = peer_workdir("apache")
    modules = "\n".join(f"LoadModule {m}_module /usr/lib/apache2/modules/mod_{m}.so" for m in APACHE_MODULES)
    conf = os.path.join(work, "httpd.conf")
    with open(conf, "w") as f:
        f.write(APACHE_CONF.format(dir=work, user=PEER_USER, modules=modules, workers=SERVER_THREADS,
                                   threads=SERVER_THREADS * 64, root=root))
    return Proc(["apache2", "-f", conf, "-DFOREGROUND"], 8084)


# allprop, and the properties file managers and sync clients ask for (each server answers its own allprop).
PROPFIND_BODIES = {
    "allprop": '<?xml version="1.0" encoding="utf-8"?><D:propfind xmlns:D="DAV:"><D:allprop/></D:propfind>',
    "5 properties": '<?xml version="1.0" encoding="utf-8"?><D:propfind xmlns:D="DAV:"><D:prop><D:resourcetype/>'
                    '<D:getcontentlength/><D:getlastmodified/><D:getetag/><D:getcontenttype/></D:prop></D:propfind>',
}
WRK_PROPFIND = """
wrk.method = "PROPFIND"
wrk.headers["Depth"] = "1"
wrk.headers["Content-Type"] = "application/xml"
wrk.body = '{body}'
"""
# Writes of 4 KiB; each wrk thread numbers its own requests (`counter`) and has its own number (`id`), from
# which {name}, a Lua expression, makes the target.
WRK_NUMBERED_WRITES = """
local counter = 0
local body = string.rep("x", 4096)
ids = 0
function setup(thread)
    thread:set("id", ids)
    ids = ids + 1
end
function request()
    counter = counter + 1
    return wrk.format("{method}", {name}, nil, body)
end
"""
# The thread's number keeps the names apart.
WRK_PUT = WRK_NUMBERED_WRITES.format(method="PUT", name='"{prefix}" .. id .. "-" .. counter')

WRK_POST = """
wrk.method = "POST"
wrk.body = "{}"
wrk.headers["Content-Type"] = "application/json"
"""


def wrk(url, conns=64, seconds=5, lua=None, any_status=False):
    """Successful (2xx/3xx) answers per second; with `any_status`, answers of any status."""
    answers, elapsed = wrk_count(url, conns, seconds, lua, any_status)
    return answers / elapsed if elapsed else 0.0


def wrk_count(url, conns=64, seconds=5, lua=None, any_status=False):
    """(successful answers, seconds) of one wrk run; with `any_status`, answers of any status."""
    cmd = ["taskset", "-c", LOAD_CPUS, "wrk", f"-t{min(LOAD_THREADS, conns)}", f"-c{conns}", f"-d{seconds}s"]
    with tempfile.NamedTemporaryFile("w", suffix=".lua") as script:
        if lua:
            script.write(lua)
            script.flush()
            cmd += ["-s", script.name]
        out = subprocess.run(cmd + [url], capture_output=True, text=True).stdout
    done = re.search(r"(\d+) requests in ([\d.]+)(\w+)", out)
    if not done:
        return 0, 0.0
    elapsed = float(done.group(2)) * {"ms": 0.001, "s": 1, "m": 60}.get(done.group(3), 1)
    failed = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    failed = int(failed.group(1)) if failed and not any_status else 0
    if failed:
        print(f"  ({url}: {failed} of {done.group(1)} answers not 2xx/3xx)", file=sys.stderr)
    return int(done.group(1)) - failed, elapsed


def h2load(url, conns=64, streams=10, seconds=5, data=None, any_status=False):
    """2xx answers per second over h2c with prior knowledge; with `any_status`, answers of any status."""
    answers, elapsed = h2load_count(url, conns, streams, seconds, data, any_status)
    return answers / elapsed if elapsed else 0.0


def h2load_count(url, conns=64, streams=10, seconds=5, data=None, any_status=False, requests=None):
    """(2xx answers, seconds) of one h2load run, for `seconds` after a second of warm-up or for a number
    of `requests`; with `any_status`, answers of any status."""
    cmd = ["taskset", "-c", LOAD_CPUS, "h2load", f"-t{min(LOAD_THREADS, conns)}", f"-c{conns}", f"-m{streams}"]
    cmd += [f"-n{requests}"] if requests else [f"-D{seconds}", "--warm-up-time=1"]
    with tempfile.NamedTemporaryFile("wb") as body:
        if data is not None:
            body.write(data)
            body.flush()
            cmd += ["-d", body.name]
        out = subprocess.run(cmd + [url], capture_output=True, text=True).stdout
    took = re.search(r"finished in ([\d.]+)(\w+),", out)
    codes = re.search(r"status codes: (\d+) 2xx, (\d+) 3xx, (\d+) 4xx, (\d+) 5xx", out)
    if not took or not codes:
        return 0, 0.0
    elapsed = float(took.group(1)) * {"ms": 0.001, "s": 1}.get(took.group(2), 1)
    answers = sum(map(int, codes.groups())) if any_status else int(codes.group(1))
    return answers, elapsed


def curl_mib_per_s(url, expect_bytes):
    """One download into /dev/null by curl; 0 when the answer is not the whole body."""
    out = subprocess.run(["taskset", "-c", LOAD_CPUS, "curl", "-s", "-o", "/dev/null", "-w",
                          "%{http_code} %{size_download} %{speed_download}", url],
                         capture_output=True, text=True).stdout.split()
    if len(out) != 3 or out[0] != "200" or int(out[1]) != expect_bytes:
        print(f"  ({url}: {' '.join(out)})", file=sys.stderr)
        return 0.0
    return float(out[2]) / (1 << 20)


def median(values):
    return statistics.median(values) if values else 0.0


def idle_connections(port, count=1000):
    """Opens `count` keep-alive connections that each made one request, and leaves them open."""
    socks = []
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(b"GET /missing HTTP/1.1\r\nHost: localhost\r\n\r\n")
        socks.append(s)
    for s in socks:
        s.recv(65536)
    time.sleep(0.5)
    return socks


class Table:
    """One row per workload: kovo, each peer, the reference it is held to, the ratio and the goal."""

    def __init__(self, peers):
        self.peers = peers
        cells = ["workload".ljust(44), "unit".ljust(7), "kovo".rjust(10), *(p.rjust(10) for p in peers),
                 "held to".ljust(22), "ratio", "goal ", "met"]
        print("| " + " | ".join(cells) + " |")
        print("|" + "|".join("-" * (len(c) + 2) for c in cells) + "|", flush=True)

    def row(self, name, unit, figures, reference, goal, lower_is_better=False):
        """`figures` by server name ("kovo" and peers; missing: not measured); `reference` a figure's name
        or a (label, value) pair; `goal` the ratio kovo must reach (or stay under, when lower is better)."""
        label, value = reference if isinstance(reference, tuple) else (reference, figures.get(reference, 0))
        ours = figures.get("kovo", 0)
        ratio = ours / value if value else float("nan")
        met = ratio <= goal if lower_is_better else ratio >= goal
        cells = [name.ljust(44), unit.ljust(7), f"{ours:>10,.1f}",
                 *(f"{figures[p]:>10,.1f}" if p in figures else f"{'-':>10}" for p in self.peers),
                 f"{label} {value:,.0f}".ljust(22), f"{ratio:4.2f}x", f"{'≤' if lower_is_better else '≥'}{goal:.1f}x",
                 "yes" if met else "NO "]
        print("| " + " | ".join(cells) + " |", flush=True)
