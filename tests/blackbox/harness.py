"""Starts the real server binary and talks to it over loopback: raw HTTP/1.x and h2c (through curl).

Tests run inside their own network namespace (see in_netns), so the fixed port 127.0.0.1:8080 is free.
"""
import os
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

BINARY = os.environ.get("KOVO_BIN", os.path.join(os.path.dirname(__file__), "../../build/kovo_editor_ui"))
# The same program with every time-out a sixtieth as long (tests/CMakeLists.txt): first byte 1/6 s, head 0.5 s,
# idle 2 s, stalled body 1 s, unread answer 2 s, an HTTP/2 stream's KiB of progress 1 s.
QUICK_BINARY = os.environ.get("KOVO_QUICK_BIN",
                              os.path.join(os.path.dirname(__file__), "../../build/tests/kovo_editor_ui_quick_timeouts"))
HOST, PORT = "127.0.0.1", 8080


class Response:
    def __init__(self, status, reason, headers, body, version="HTTP/1.1"):
        self.status, self.reason, self.headers, self.body, self.version = status, reason, headers, body, version

    def header(self, name):
        """The first field of that name (case-insensitive), or None."""
        for k, v in self.headers:
            if k.lower() == name.lower():
                return v
        return None

    def all(self, name):
        return [v for k, v in self.headers if k.lower() == name.lower()]

    def __repr__(self):
        return f"<Response {self.status} {self.headers} {self.body[:200]!r}>"


class Server:
    """The binary started with `args` in a fresh temporary working directory (self.dir)."""

    def __init__(self, *args, env=None, cwd=None, binary=None, preexec_fn=None):
        self.dir = cwd or tempfile.mkdtemp(prefix="kovo-")
        self.owns_dir = cwd is None
        # Made before the start, as a user's folder would be: the server looks at its tree once at start-up.
        os.makedirs(os.path.join(self.dir, "content"), exist_ok=True)
        full_env = dict(os.environ)
        full_env["HOME"] = self.dir  # the RPC socket path and the version store land here, not in the real home
        full_env.pop("XDG_STATE_HOME", None)
        if env:
            full_env.update(env)
        self.proc = subprocess.Popen([binary or BINARY, *args], cwd=self.dir, env=full_env,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, preexec_fn=preexec_fn)
        self.stdout = b""
        deadline = time.time() + 20
        while b"RPC Socket path" not in self.stdout:
            line = self.proc.stdout.readline()
            if not line:
                raise RuntimeError("server ended early: " + self.proc.stderr.read().decode(errors="replace"))
            self.stdout += line
            if time.time() > deadline:
                raise RuntimeError("server did not start")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self.proc.stdout.close()
        self.proc.stderr.close()
        if self.owns_dir:
            shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def run(*args, env=None, cwd=None, timeout=20):
    """Runs the binary to its end (help, parse errors, start-up failures)."""
    full_env = dict(os.environ)
    if env:
        full_env.update(env)
    return subprocess.run([BINARY, *args], cwd=cwd, env=full_env, capture_output=True, timeout=timeout)


class Connection:
    """One HTTP/1.x connection; send() and read_response() may be interleaved for pipelining."""

    def __init__(self, timeout=10):
        self.sock = socket.create_connection((HOST, PORT), timeout=timeout)
        self.buf = b""

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def send(self, method, target, headers=(), body=b"", version="HTTP/1.1", host=True):
        head = f"{method} {target} {version}\r\n".encode("latin-1")
        names = {k.lower() for k, _ in headers}
        if host and "host" not in names:
            head += b"Host: 127.0.0.1:8080\r\n"
        if body and "content-length" not in names and "transfer-encoding" not in names:
            head += b"Content-Length: %d\r\n" % len(body)
        for k, v in headers:
            head += k.encode("latin-1") + b": " + (v if isinstance(v, bytes) else v.encode("latin-1")) + b"\r\n"
        self.sock.sendall(head + b"\r\n" + body)

    def send_raw(self, data):
        self.sock.sendall(data)

    def _fill(self):
        chunk = self.sock.recv(1 << 16)
        if not chunk:
            raise ConnectionError("closed by server")
        self.buf += chunk

    def _line(self):
        while b"\r\n" not in self.buf:
            self._fill()
        line, self.buf = self.buf.split(b"\r\n", 1)
        return line

    def _exact(self, n):
        while len(self.buf) < n:
            self._fill()
        data, self.buf = self.buf[:n], self.buf[n:]
        return data

    def read_response(self, head_request=False):
        version, status, *reason = self._line().decode("latin-1").split(" ", 2)
        headers = []
        while True:
            line = self._line()
            if not line:
                break
            k, v = line.decode("latin-1").split(":", 1)
            headers.append((k, v.strip()))
        res = Response(int(status), reason[0] if reason else "", headers, b"", version)
        code = int(status)
        if head_request or code in (204, 304) or 100 <= code < 200:
            return res
        te, cl = res.header("transfer-encoding"), res.header("content-length")
        if te and "chunked" in te.lower():
            body = b""
            while True:
                size = int(self._line().split(b";")[0], 16)
                if size == 0:
                    while self._line():
                        pass
                    break
                body += self._exact(size)
                self._exact(2)
            res.body = body
        elif cl is not None:
            res.body = self._exact(int(cl))
        else:
            try:
                while True:
                    self._fill()
            except (ConnectionError, OSError):
                pass
            res.body, self.buf = self.buf, b""
        return res

    def request(self, method, target, headers=(), body=b"", version="HTTP/1.1"):
        self.send(method, target, headers, body, version)
        return self.read_response(head_request=(method == "HEAD"))

    def is_closed(self, wait=2.0):
        """True when the server has closed its side (after any buffered bytes)."""
        self.sock.settimeout(wait)
        try:
            return self.sock.recv(1) == b""
        except socket.timeout:
            return False
        except OSError:
            return True


def request(method, target, headers=(), body=b"", version="HTTP/1.1"):
    with Connection() as c:
        return c.request(method, target, headers, body, version)


def h2_request(method, target, headers=(), body=None):
    """One request over h2c with prior knowledge, through curl."""
    with tempfile.TemporaryDirectory() as tmp:
        head_file, body_file = os.path.join(tmp, "h"), os.path.join(tmp, "b")
        cmd = ["curl", "-sS", "--http2-prior-knowledge", "-X", method, "-D", head_file, "-o", body_file,
               "--path-as-is", f"http://{HOST}:{PORT}{target}"]
        if method == "HEAD":
            cmd[cmd.index("-X"):cmd.index("-X") + 2] = ["-I"]
        for k, v in headers:
            cmd += ["-H", f"{k}: {v}"]
        if body is not None:
            data_file = os.path.join(tmp, "d")
            with open(data_file, "wb") as f:
                f.write(body)
            cmd += ["--data-binary", "@" + data_file]
        subprocess.run(cmd, check=True, timeout=30)
        with open(head_file, "rb") as f:
            lines = f.read().decode("latin-1").split("\r\n")
        version, status = lines[0].split(" ")[:2]
        headers = [tuple(p.strip() for p in l.split(":", 1)) for l in lines[1:] if ":" in l]
        body = b""
        if os.path.exists(body_file):
            with open(body_file, "rb") as f:
                body = f.read()
        return Response(int(status), "", headers, body, version)


class ServerTest(unittest.TestCase):
    """Starts one server for the whole class with ARGS (guest access by default)."""

    ARGS = ("--dav-guest",)
    BINARY = None  # the program itself; QUICK_BINARY for the time-out tests

    @classmethod
    def setUpClass(cls):
        cls.server = Server(*cls.ARGS, binary=cls.BINARY)
        cls.content = os.path.join(cls.server.dir, "content")
        os.makedirs(cls.content, exist_ok=True)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def empty_content(self):
        """Removes everything below the content directory (links themselves, not what they point at)."""
        for name in os.listdir(self.content):
            target = os.path.join(self.content, name)
            if os.path.isdir(target) and not os.path.islink(target):
                shutil.rmtree(target)
            else:
                os.unlink(target)

    def path(self, name):
        """A name below the content directory."""
        return os.path.join(self.content, name)

    def write(self, name, data):
        with open(self.path(name), "wb") as f:
            f.write(data)

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()
