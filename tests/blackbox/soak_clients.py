"""The clients of the soak test: a model of what every name should hold, and keep-alive HTTP/1.1 and h2c
connections on asyncio whose workers run random operations checked against it."""
import asyncio
import random
import time
import urllib.parse
from collections import Counter

from h2_client import Http2Connection
from harness import HOST, PORT
from probes import TEMP_PREFIX, pattern

H2_WORKERS = 4  # concurrent streams each h2c connection keeps busy

# Statuses each operation may give when the model is right; anything else is a fault.
EXPECTED = {
    "PUT": {201, 204}, "GET": {200, 404}, "DELETE": {204, 404}, "COPY": {201, 204, 404}, "MOVE": {201, 204, 404},
    "PROPFIND": {207},
}


class Contents:
    """A fixed pool of bodies of random sizes; a name's state is the index of what it holds, or None."""

    def __init__(self, rng, count, max_size):
        sizes = [0, 1] + [int(max_size * rng.random() ** 3) for _ in range(count - 2)]
        self.bodies = [pattern(f"soak-{k}", size) for k, size in enumerate(sizes)]


class Model:
    """What each name holds after the last operation that fully succeeded on it. Operations on one name are
    serialised (COPY and MOVE lock both names, in order), so the model is exact."""

    def __init__(self, names):
        self.state = {name: None for name in names}
        self.locks = {}  # made by run_load, for the event loop it runs on
        self.faults = []
        self.statuses = Counter()
        self.verified_bodies = 0

    def check(self, method, name, status, expected=None):
        self.statuses[(method, status)] += 1
        allowed = {expected} if expected is not None else EXPECTED[method]
        if status not in allowed:
            self.faults.append(f"{method} {name}: {status}, expected {sorted(allowed)}")
            return False
        return True


class Http1Connection:
    def __init__(self):
        self.reader = self.writer = None

    async def open(self):
        self.reader, self.writer = await asyncio.open_connection(HOST, PORT, limit=1 << 20)

    def close(self):
        if self.writer:
            self.writer.close()

    async def request(self, method, path, headers=(), body=b""):
        head = f"{method} {urllib.parse.quote(path)} HTTP/1.1\r\nHost: {HOST}:{PORT}\r\n"
        for k, v in headers:
            head += f"{k}: {v}\r\n"
        head += f"Content-Length: {len(body)}\r\n\r\n"
        self.writer.write(head.encode())
        if body:
            self.writer.write(body)
        await self.writer.drain()
        return await self.read_response(method == "HEAD")

    async def read_response(self, head_only):
        status = int((await self.reader.readuntil(b"\r\n")).split(b" ")[1])
        fields = {}
        while (line := await self.reader.readuntil(b"\r\n")) != b"\r\n":
            k, v = line.decode("latin-1").split(":", 1)
            fields[k.strip().lower()] = v.strip()
        if head_only or status in (204, 304):
            return status, fields, b""
        if "chunked" in fields.get("transfer-encoding", ""):
            body = bytearray()
            while (size := int((await self.reader.readuntil(b"\r\n")).split(b";")[0], 16)) > 0:
                body += await self.reader.readexactly(size + 2)
                del body[-2:]
            while await self.reader.readuntil(b"\r\n") != b"\r\n":
                pass
            return status, fields, bytes(body)
        return status, fields, await self.reader.readexactly(int(fields.get("content-length", "0")))


async def one_operation(conn, model, contents, rng, names, folders):
    """A random operation on random names, checked against the model."""
    kind = rng.choices(["PUT", "GET", "DELETE", "COPY", "MOVE", "PROPFIND"], [5, 8, 1, 2, 2, 1])[0]
    if kind == "PROPFIND":
        folder = rng.choice(folders)
        status, _, body = await conn.request("PROPFIND", folder, [("Depth", "1")])
        if model.check(kind, folder, status) and TEMP_PREFIX.encode() in body:
            model.faults.append(f"PROPFIND {folder}: a hidden temporary name is listed")
        return
    if kind in ("COPY", "MOVE"):
        source, target = rng.sample(names, 2)
        first, second = sorted((source, target))
        async with model.locks[first], model.locks[second]:
            held = model.state[source]
            status, _, _ = await conn.request(kind, source, [("Destination", urllib.parse.quote(target))])
            wanted = 404 if held is None else 201 if model.state[target] is None else 204
            if model.check(kind, source, status, wanted) and held is not None:
                model.state[target] = held
                if kind == "MOVE":
                    model.state[source] = None
        return
    name = rng.choice(names)
    async with model.locks[name]:
        held = model.state[name]
        if kind == "PUT":
            index = rng.randrange(len(contents.bodies))
            status, _, _ = await conn.request("PUT", name, body=contents.bodies[index])
            if model.check(kind, name, status, 201 if held is None else 204):
                model.state[name] = index
        elif kind == "DELETE":
            status, _, _ = await conn.request("DELETE", name)
            if model.check(kind, name, status, 404 if held is None else 204):
                model.state[name] = None
        else:
            status, _, body = await conn.request("GET", name)
            if model.check(kind, name, status, 404 if held is None else 200) and held is not None:
                model.verified_bodies += 1
                if body != contents.bodies[held]:
                    model.faults.append(f"GET {name}: {len(body)} bytes differ from the {held}th body")


async def worker(conn, model, contents, seed, names, folders, deadline):
    rng = random.Random(seed)
    while time.time() < deadline and len(model.faults) < 20:
        await one_operation(conn, model, contents, rng, names, folders)


async def run_load(h1, h2, model, contents, names, folders, duration, seed):
    """`h1` HTTP/1.1 connections with one worker each and `h2` h2c connections with H2_WORKERS each, all
    opened first and kept alive; every worker then runs until the deadline."""
    model.locks = {name: asyncio.Lock() for name in model.state}
    conns = [Http1Connection() for _ in range(h1)] + [Http2Connection() for _ in range(h2)]
    try:
        for k in range(0, len(conns), 100):
            await asyncio.gather(*(c.open() for c in conns[k:k + 100]))
        deadline = time.time() + duration
        workers = [c for c in conns for _ in range(H2_WORKERS if isinstance(c, Http2Connection) else 1)]
        await asyncio.gather(*(worker(c, model, contents, seed * 100000 + k, names, folders, deadline)
                               for k, c in enumerate(workers)))
    finally:
        for c in conns:
            c.close()


