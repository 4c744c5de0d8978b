"""Helpers for the fault, soak and hostile-input tests: what the server process holds, what a listing
shows, what the disk holds, and large bodies sent without building them in memory."""
import hashlib
import os
import re
import resource
import time
import urllib.parse

from harness import Connection

TEMP_PREFIX = ".kovo-tmp-"  # the storage's hidden names (src/storage/replacement.hpp)
SANITIZER = os.environ.get("KOVO_SANITIZER", "")  # "address" or "thread" under those presets: slower, larger


def rss_kib(pid, field="VmRSS"):
    """The process's resident memory in KiB; field="VmHWM" gives its peak."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError("no " + field)


def open_fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def wait_for(predicate, timeout=10.0, step=0.1):
    """Polls until predicate() is true; returns its last value."""
    deadline = time.time() + timeout
    while True:
        value = predicate()
        if value or time.time() > deadline:
            return value
        time.sleep(step)


def raise_fd_limit(wanted=65536):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    target = wanted if hard == resource.RLIM_INFINITY else min(wanted, hard)
    if soft < target:
        resource.setrlimit(resource.RLIMIT_NOFILE, (target, hard))


def pattern(seed, size):
    """Deterministic bytes that differ per seed and along the file, so a torn or shifted file shows."""
    block = hashlib.sha256(str(seed).encode()).digest() * 2048  # 64 KiB
    whole, rest = divmod(size, len(block))
    return block * whole + block[:rest]


def digest(data):
    return hashlib.sha256(data).hexdigest()


def file_digest(path):
    """The digest of a file's contents, or None when it does not exist."""
    try:
        with open(path, "rb") as f:
            return digest(f.read())
    except FileNotFoundError:
        return None


def disk_names(root):
    """Every path below root, relative, directories with a trailing "/"."""
    names = []
    for dirpath, dirnames, filenames in os.walk(root):
        rel = os.path.relpath(dirpath, root)
        prefix = "" if rel == "." else rel + "/"
        names += [prefix + d + "/" for d in dirnames] + [prefix + f for f in filenames]
    return sorted(names)


def listed_hrefs(conn, path, depth="1"):
    """The decoded hrefs of a PROPFIND answer on `path`."""
    res = conn.request("PROPFIND", path, [("Depth", depth)])
    if res.status != 207:
        raise AssertionError(f"PROPFIND {path}: {res.status}")
    return [urllib.parse.unquote(h.decode()) for h in re.findall(rb"<D:href>([^<]*)</D:href>", res.body)]


def send_put_head(conn, target, length, extra=()):
    conn.send("PUT", target, [("Content-Length", str(length)), *extra])


def stream_body(conn, data, chunk=1 << 20):
    view = memoryview(data)
    for at in range(0, len(view), chunk):
        conn.send_raw(view[at:at + chunk])


def put(conn, target, data):
    send_put_head(conn, target, len(data))
    stream_body(conn, data)
    return conn.read_response()


def fresh_connection(timeout=10):
    return Connection(timeout=timeout)


H2_PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"


def h2_frame(kind, flags, stream, payload=b""):
    return len(payload).to_bytes(3, "big") + bytes([kind, flags]) + stream.to_bytes(4, "big") + payload


def h2_get_frames(stream, path):
    """A HEADERS frame for GET `path`, every field a literal without indexing (no Huffman coding)."""
    block = b""
    for name, value in ((":method", "GET"), (":scheme", "http"), (":path", path), (":authority", "127.0.0.1")):
        block += b"\x00" + bytes([len(name)]) + name.encode() + bytes([len(value)]) + value.encode()
    return h2_frame(0x1, 0x5, stream, block)  # END_STREAM | END_HEADERS


def h2_settings():
    return h2_frame(0x4, 0, 0)
