"""How long a well-behaved client waits while hostile ones hold the server, kovo next to nginx: the
latency of GET 4 KiB on one keep-alive connection, idle and during each attack, and how long kovo takes
to refuse an HPACK flood. The tests only check that the client is served during the attack; the
figures, which depend on the machine, are here.

Attacks: 20 HTTP/1.1 readers that stop reading a 64 MiB GET; 4 h2c connections of 10 such streams each
without a window update; 4 h2c connections of 128 streams of a 131 KB header block repeating one indexed
field (kovo only: nginx refuses the first block and closes). Password guessing (kovo only, nginx has no
throttle): 400 guessers on 200 loopback addresses, each sending its next wrong password as soon as the last
is answered; the guesses they learn a second, and the right login's latency meanwhile.

    python3 bench/hostile.py [requests]
"""
import asyncio
import base64
import os
import resource
import socket
import struct
import sys
import tempfile
import time

import lib

REQUESTS = int(sys.argv[1]) if len(sys.argv) > 1 else 200
MIB = 1 << 20
PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
HEADERS, SETTINGS, CONTINUATION = 0x1, 0x4, 0x9
END_STREAM, END_HEADERS = 0x1, 0x4


def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def literal(name, value, indexed=False):
    """A literal field with a new name, no Huffman coding; `indexed` adds it to the dynamic table."""
    return bytes([0x40 if indexed else 0x00, len(name)]) + name.encode() + bytes([len(value)]) + value.encode()


def request_block(method, path):
    return b"".join(literal(k, v) for k, v in ((":method", method), (":scheme", "http"), (":path", path),
                                                (":authority", "localhost")))


def h2_open(port, window=None):
    s = socket.create_connection(("127.0.0.1", port))
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
    settings = struct.pack(">HI", 0x1, 0) + (struct.pack(">HI", 0x4, window) if window is not None else b"")
    s.sendall(PREFACE + frame(SETTINGS, 0, 0, settings))
    return s


def latencies_us(port, count):
    """GET 4 KiB, one request after another on one connection; each answer read whole."""
    s = socket.create_connection(("127.0.0.1", port))
    out = []
    for _ in range(count):
        start = time.perf_counter()
        s.sendall(b"GET /dav/small.txt HTTP/1.1\r\nHost: localhost\r\n\r\n")
        buf = b""
        while b"\r\n\r\n" not in buf:
            buf += s.recv(65536)
        head, body = buf.split(b"\r\n\r\n", 1)
        length = int([l for l in head.split(b"\r\n") if l.lower().startswith(b"content-length:")][0].split(b":")[1])
        while len(body) < length:
            body += s.recv(65536)
        out.append((time.perf_counter() - start) * 1e6)
    s.close()
    return sorted(out)


def stalled_readers(port):
    socks = []
    for _ in range(20):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
        s.connect(("127.0.0.1", port))
        s.sendall(b"GET /dav/big.bin HTTP/1.1\r\nHost: localhost\r\n\r\n")
        s.recv(1000)
        socks.append(s)
    return socks


def stalled_h2_streams(port):
    socks = []
    for _ in range(4):
        s = h2_open(port)
        s.sendall(b"".join(frame(HEADERS, END_HEADERS | END_STREAM, sid, request_block("GET", "/dav/big.bin"))
                           for sid in range(1, 20, 2)))
        socks.append(s)
    return socks


def hpack_flood(port):
    """4 connections of 128 streams; returns the sockets and the seconds until every stream was answered."""
    start = time.perf_counter()
    socks = []
    for _ in range(4):
        s = h2_open(port)
        for k in range(128):
            block = request_block("PUT", "/dav/flood.txt") + literal("x-a", "b", indexed=True)
            block += b"\xbe" * (8 * 16384 - len(block))
            pieces = [block[i:i + 16384] for i in range(0, len(block), 16384)]
            data = frame(HEADERS, 0, 2 * k + 1, pieces[0])
            data += b"".join(frame(CONTINUATION, END_HEADERS if i == len(pieces) - 1 else 0, 2 * k + 1, p)
                             for i, p in enumerate(pieces[1:], 1))
            try:
                s.sendall(data)
            except OSError:
                break
        answered, buf = 0, b""
        s.settimeout(120)
        while answered < 128:
            try:
                chunk = s.recv(1 << 16)
            except (socket.timeout, OSError):
                break
            if not chunk:
                break
            buf += chunk
            while len(buf) >= 9 and len(buf) >= 9 + int.from_bytes(buf[:3], "big"):
                length = int.from_bytes(buf[:3], "big")
                answered += buf[3] == HEADERS
                buf = buf[9 + length:]
        socks.append(s)
    return socks, time.perf_counter() - start


def login_us(port, password):
    """One GET on a fresh connection with Basic credentials for admin; its status and latency in µs."""
    auth = base64.b64encode(f"admin:{password}".encode()).decode()
    start = time.perf_counter()
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(f"GET /dav/small.txt HTTP/1.1\r\nHost: localhost\r\nAuthorization: Basic {auth}\r\n"
              "Connection: close\r\n\r\n".encode())
    answer = b""
    while chunk := s.recv(65536):
        answer += chunk
    s.close()
    return int(answer.split(b" ", 2)[1]), (time.perf_counter() - start) * 1e6


def guessing(port, seconds=6.0, guessers=400):
    """Gives the wrong guesses answered a second past the ten free ones, and the right login's latencies
    (µs) while the guessers go on."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 4096)), hard))

    async def attack():
        answered = 0
        loop = asyncio.get_running_loop()
        stop = loop.time() + seconds

        async def guesser(k):
            nonlocal answered
            reader, writer = await asyncio.open_connection("127.0.0.1", port,
                                                           local_addr=(f"127.0.{k % 2}.{k // 2 % 100 + 2}", 0))
            for i in range(10 ** 9):
                auth = base64.b64encode(f"admin:guess{k}-{i}".encode()).decode()
                writer.write(f"GET /dav/small.txt HTTP/1.1\r\nHost: localhost\r\nAuthorization: Basic {auth}\r\n\r\n"
                             .encode())
                head = await reader.readuntil(b"\r\n\r\n")
                length = [l for l in head.split(b"\r\n") if l.lower().startswith(b"content-length:")]
                await reader.readexactly(int(length[0].split(b":")[1]) if length else 0)
                answered += 1

        tasks = [loop.create_task(guesser(k)) for k in range(guessers)]
        await asyncio.sleep(1.5)  # past the free guesses
        right = []
        while loop.time() < stop:
            status, took = await loop.run_in_executor(None, login_us, port, "s3cret")
            assert status == 200, status
            right.append(took)
            await asyncio.sleep(0.1)
        for task in tasks:
            task.cancel()
        await asyncio.gather(*tasks, return_exceptions=True)
        return max(0, answered - 10) / seconds, sorted(right)

    return asyncio.run(attack())


def main():
    lib.enter_netns("nginx-light")
    lib.need(lib.KOVO, "nginx")
    base = tempfile.mkdtemp(prefix="kovo-bench-hostile-")
    fixture = os.path.join(base, "fixture")
    os.makedirs(fixture)
    with open(os.path.join(fixture, "small.txt"), "wb") as f:
        f.write(b"s" * 4096)
    with open(os.path.join(fixture, "big.bin"), "wb") as f:
        f.write(os.urandom(64 * MIB))
    attacks = [("idle", None), ("20 stalled 64 MiB readers", stalled_readers),
               ("40 stalled h2c streams", stalled_h2_streams)]
    results = {}
    for name, start, port, h2_port in (("kovo", lambda root: lib.start_kovo(root), 8080, 8080),
                                       ("nginx", lambda root: lib.start_nginx(root), 8081, 8082)):
        root = lib.served_copy(fixture, base, name)
        server = start(root)
        try:
            for attack, make in attacks:
                results[(name, attack)] = measure_on(port, h2_port, make)
            if name == "kovo":
                socks, seconds = hpack_flood(h2_port)
                results[("kovo", "flood seconds")] = seconds
                results[("kovo", "during HPACK flood")] = latencies_us(port, REQUESTS)
                for s in socks:
                    s.close()
        finally:
            server.stop()
    table = lib.Table(["nginx"])
    for attack, _ in attacks:
        for label, pick in (("median", lambda v: lib.median(v)), ("p99", lambda v: v[int(len(v) * 0.99) - 1])):
            figures = {n: pick(results[(n, attack)]) for n in ("kovo", "nginx")}
            table.row(f"GET 4 KiB {label}, {attack}", "µs", figures, "nginx", 2.0, lower_is_better=True)
    idle = lib.median(results[("kovo", "idle")])
    table.row("GET 4 KiB median, HPACK flood's sockets open", "µs",
              {"kovo": lib.median(results[("kovo", "during HPACK flood")])}, ("kovo idle", idle), 2.0,
              lower_is_better=True)
    table.row("HPACK flood, 4 x 128 streams, all refused", "s", {"kovo": results[("kovo", "flood seconds")]},
              ("budget", 20), 1.0, lower_is_better=True)

    root = lib.served_copy(fixture, base, "kovo-guessing")
    home = tempfile.mkdtemp(prefix="kovo-bench-home-")
    server = lib.Proc([lib.KOVO, "--dav-pass", "s3cret", "--no-history", "-c", root], 8080, cwd=home)
    try:
        idle = lib.median(sorted(login_us(8080, "s3cret")[1] for _ in range(20)))
        rate, right = guessing(8080)
    finally:
        server.stop()
    table.row("wrong guesses answered, 400 guessers", "/s", {"kovo": rate}, ("budget", 2), 1.0, lower_is_better=True)
    table.row("right login median, 400 guessers", "µs", {"kovo": lib.median(right)}, ("kovo idle", idle), 2.0,
              lower_is_better=True)
    table.row("right login slowest, 400 guessers", "µs", {"kovo": right[-1]}, ("budget", 100000), 1.0,
              lower_is_better=True)


def measure_on(port, h2_port, make):
    """The well-behaved client on the HTTP/1.1 port; an h2c attack on the h2c port."""
    held = make(h2_port if make is stalled_h2_streams else port) if make else []
    time.sleep(0.5)
    figures = latencies_us(port, REQUESTS)
    for s in held:
        s.close()
    time.sleep(0.5)
    return figures


if __name__ == "__main__":
    main()
