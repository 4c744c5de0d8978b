"""Many hostile clients at once, next to a well-behaved one: password guessers in parallel (over many
connections, many loopback addresses and many h2c streams), silent connections past the descriptor
limit, and slow HTTP/2 readers and writers."""
import asyncio
import base64
import email.utils
import itertools
import os
import resource
import socket
import struct
import time
import unittest

from h2_client import (DATA, END_HEADERS, END_STREAM, GOAWAY, HEADERS, PREFACE, RST_STREAM, SETTINGS,
                       SETTINGS_INITIAL_WINDOW_SIZE, WINDOW_UPDATE, Http2Connection, encode_fields, frame)
from harness import HOST, PORT, QUICK_BINARY, Connection, Server, request
from probes import SANITIZER, pattern, raise_fd_limit, rss_kib, wait_for

GOOD = "Basic " + base64.b64encode(b"admin:s3cret").decode()
FREE_FAILURES = 10  # answered at once before the throttle slows a peer


def wrong(i):
    return "Basic " + base64.b64encode(f"admin:guess{i}".encode()).decode()


async def http1_exchange(reader, writer, auth):
    writer.write(f"GET /dav/a.txt HTTP/1.1\r\nHost: {HOST}:{PORT}\r\nAuthorization: {auth}\r\n\r\n".encode())
    head = await reader.readuntil(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    await reader.readexactly(length)
    return int(head.split(b" ", 2)[1])


class Guessing(unittest.TestCase):
    CONNECTIONS = 400
    STREAMS = 100  # of one h2c connection
    LOGINS = 10  # right logins in a row while the guessers wait
    PACED = 4  # slowed guesses answered before the attack stops
    DEADLINE = 60  # seconds to wait for an answer that must come

    def test_parallel_guessers_learn_one_answer_a_second_and_the_password_still_answers_at_once(self):
        with Server("--dav-pass", "s3cret") as s:
            with open(os.path.join(s.dir, "content", "a.txt"), "w") as f:
                f.write("a")
            raise_fd_limit()
            asyncio.run(self.attack())

    async def attack(self):
        answered = 0  # wrong guesses answered
        loop = asyncio.get_running_loop()

        async def until(count):
            deadline = loop.time() + self.DEADLINE
            while answered < count:
                self.assertLess(loop.time(), deadline, f"only {answered} guesses were answered")
                await asyncio.sleep(0.05)

        async def one_login():
            reader, writer = await asyncio.open_connection(HOST, PORT)
            try:
                return await asyncio.wait_for(http1_exchange(reader, writer, GOOD), self.DEADLINE)
            finally:
                writer.close()

        async def guesser(k):
            nonlocal answered
            # 200 loopback addresses: any local process may bind them, so they are one peer.
            reader, writer = await asyncio.open_connection(HOST, PORT, local_addr=(f"127.0.{k % 2}.{k // 2 % 100 + 2}", 0))
            try:
                for i in itertools.count():
                    self.assertEqual(await http1_exchange(reader, writer, wrong(f"{k}-{i}")), 401)
                    answered += 1
            finally:
                writer.close()

        async def h2_guesser(conn, i):
            nonlocal answered
            status, _, _ = await conn.request("GET", "/dav/a.txt", [("authorization", wrong(f"h2-{i}"))])
            self.assertEqual(status, 401)
            answered += 1

        # The guesses are counted against the server's own clock, whatever the speed of this machine:
        # every one counted was answered between these two answers' "date".
        first_second = server_second()
        conn = Http2Connection()
        await conn.open()
        tasks = [loop.create_task(guesser(k)) for k in range(self.CONNECTIONS)]
        tasks += [loop.create_task(h2_guesser(conn, i)) for i in range(self.STREAMS)]
        await until(FREE_FAILURES + 1)  # the peer is slowed
        # A right login that waited in the guessers' queue would wait at least one slowed answer, so
        # logins in a row would see about one guess answered each.
        before = answered
        for _ in range(self.LOGINS):
            self.assertEqual(await one_login(), 200)
        while_logging_in = answered - before
        await until(answered + self.PACED)
        for task in tasks:
            task.cancel()
        failed = [r for r in await asyncio.gather(*tasks, return_exceptions=True)
                  if isinstance(r, Exception)]  # a cancelled guesser gives CancelledError, no Exception
        conn.close()
        self.assertEqual(failed, [])
        seconds = server_second() - first_second + 1
        self.assertLessEqual(answered, FREE_FAILURES + 2 * seconds,
                             f"{answered} guesses answered within {seconds} s of the server's clock")
        self.assertLess(while_logging_in, self.LOGINS / 2, "guesses answered while the right logins waited")


def server_second():
    """The server's clock, from the "date" of an answer that needs no login."""
    return int(email.utils.parsedate_to_datetime(request("GET", "/dav/a.txt").header("date")).timestamp())


class SilentConnections(unittest.TestCase):
    LIMIT = 1024
    SILENT = 1100
    IDLE = 120  # seconds a connection may idle between requests

    @unittest.skipIf(SANITIZER == "address", "the UBSan runtime itself needs descriptors")
    def test_silent_connections_past_the_descriptor_limit_go_long_before_the_idle_time(self):
        def confine():
            resource.setrlimit(resource.RLIMIT_NOFILE, (self.LIMIT, self.LIMIT))
        raise_fd_limit()
        # The standard time-outs: ten seconds for the first byte are told apart from the idle time here.
        with Server("--dav-guest", preexec_fn=confine) as s:
            with open(os.path.join(s.dir, "content", "a.txt"), "w") as f:
                f.write("a")
            # A connection idle after its answer: the server keeps it for the idle time, so while it is
            # open that time has not passed.
            idle = Connection()
            self.assertEqual(idle.request("GET", "/dav/a.txt").status, 200)
            silent = [socket.create_connection((HOST, PORT)) for _ in range(self.SILENT)]
            self.assertTrue(wait_for(lambda: request("GET", "/dav/a.txt").status == 503, timeout=5),
                            "the silent connections took every descriptor")
            while (res := request("GET", "/dav/a.txt")).status == 503:
                time.sleep(0.1)
            self.assertEqual((res.status, res.body), (200, b"a"))
            self.assertFalse(is_closed_by_server(idle.sock, time.monotonic()), "served only once the idle time passed")
            idle.close()
            # Those still waiting to be accepted get their ten seconds from then on.
            deadline = time.monotonic() + 30
            for sock in silent:
                self.assertTrue(is_closed_by_server(sock, deadline))
                sock.close()


def is_closed_by_server(sock, deadline):
    """True when the server ends the connection (after a refusal it may send first) before `deadline`."""
    try:
        while True:
            sock.settimeout(max(0.01, deadline - time.monotonic()))
            if not sock.recv(4096):
                return True
    except socket.timeout:
        return False
    except OSError:
        return True


class SlowHttp2Clients(unittest.TestCase):
    """PUTs that trickle a body byte at a time and GETs of a 4 MiB file read through a 16-byte window,
    each on a connection of its own."""
    PAIRS = 200

    def setUp(self):
        raise_fd_limit()

    def start(self, binary=None):
        server = Server("--dav-guest", binary=binary)
        with open(os.path.join(server.dir, "content", "big.bin"), "wb") as f:
            f.write(pattern("big", 4 << 20))
        self.assertEqual(request("GET", "/dav/big.bin").status, 200)
        return server

    async def crowd(self, pairs, seconds, tick, on_tick=None):
        """Runs the slow clients for `seconds`, a byte or a 16-byte window every `tick`; gives the
        number of connections whose stream the server reset."""
        loop = asyncio.get_running_loop()
        stop = loop.time() + seconds

        async def client(k, put):
            reader, writer = await asyncio.open_connection(HOST, PORT)
            window = [] if put else [(SETTINGS_INITIAL_WINDOW_SIZE, 16)]
            fields = [(":method", "PUT" if put else "GET"), (":scheme", "http"),
                      (":path", f"/dav/up{k}.bin" if put else "/dav/big.bin"), (":authority", f"{HOST}:{PORT}")]
            writer.write(PREFACE + frame(SETTINGS, 0, 0, b"".join(struct.pack(">HI", *e) for e in window)) +
                         frame(HEADERS, END_HEADERS | (0 if put else END_STREAM), 1, encode_fields(fields)))
            reset = loop.create_task(stream_reset(reader))
            while loop.time() < stop and not reset.done():
                await asyncio.sleep(tick)
                writer.write(frame(DATA, 0, 1, b"x") if put else frame(WINDOW_UPDATE, 0, 1, struct.pack(">I", 16)))
            writer.close()
            return reset.done() and reset.result()

        tasks = [loop.create_task(client(k, put)) for k in range(pairs) for put in (True, False)]
        while loop.time() < stop:
            await asyncio.sleep(tick)
            if on_tick:
                on_tick()
        return sum(await asyncio.gather(*tasks))

    def test_slow_clients_hold_little_memory_and_others_are_served(self):
        with self.start() as s:
            idle = rss_kib(s.proc.pid)
            baseline = min(timed_get() for _ in range(3))
            waits = []
            resets = asyncio.run(self.crowd(self.PAIRS, 4, 1.0, lambda: waits.append(timed_get())))
            self.assertEqual(resets, 0, "within its minute a slow stream stays")
            if not SANITIZER:
                self.assertLess(rss_kib(s.proc.pid, "VmHWM") - idle, 64 * 1024, "peak RSS over the idle figure, KiB")
            self.assertLess(max(waits), baseline + 2, f"a second client waited {max(waits):.2f} s")

    def test_a_stream_that_moves_under_a_kibibyte_in_its_time_is_reset(self):
        # The quick build: a second for each KiB. A byte or 16 bytes every 0.1 s are too slow.
        with self.start(QUICK_BINARY):
            self.assertEqual(asyncio.run(self.crowd(10, 3, 0.1)), 20)

            async def steady_upload():
                conn = Http2Connection()
                await conn.open()
                status = await conn.request("PUT", "/dav/steady.bin", body=b"y" * 4096)
                conn.close()
                return status
            self.assertEqual(asyncio.run(steady_upload())[0], 201)


async def stream_reset(reader):
    """Reads frames until the server resets stream 1 or ends the connection; True for a reset."""
    try:
        while True:
            head = await reader.readexactly(9)
            await reader.readexactly(int.from_bytes(head[:3], "big"))
            if head[3] == RST_STREAM and int.from_bytes(head[5:9], "big") == 1:
                return True
            if head[3] == GOAWAY:
                return False
    except (asyncio.IncompleteReadError, ConnectionError):
        return False


def timed_get():
    start = time.monotonic()
    res = request("GET", "/dav/big.bin")
    assert res.status == 200 and len(res.body) == 4 << 20
    return time.monotonic() - start


if __name__ == "__main__":
    unittest.main()
