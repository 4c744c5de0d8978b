"""Many hostile clients at once, next to a well-behaved one: password guessers in parallel (over many
connections, many loopback addresses and many h2c streams), silent connections past the descriptor
limit, and slow HTTP/2 readers and writers."""
import asyncio
import base64
import os
import resource
import socket
import time
import unittest

from h2_client import Http2Connection
from harness import HOST, PORT, Server, request
from probes import raise_fd_limit, wait_for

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
    ATTACK = 6.0  # seconds

    def test_parallel_guessers_learn_one_answer_a_second_and_the_password_still_answers_at_once(self):
        with Server("--dav-pass", "s3cret") as s:
            with open(os.path.join(s.dir, "content", "a.txt"), "w") as f:
                f.write("a")
            raise_fd_limit()
            asyncio.run(self.attack())

    async def attack(self):
        answered = []  # the times of the wrong guesses answered
        loop = asyncio.get_running_loop()
        stop = loop.time() + self.ATTACK

        async def one_login():
            reader, writer = await asyncio.open_connection(HOST, PORT)
            start = loop.time()
            status = await http1_exchange(reader, writer, GOOD)
            writer.close()
            return status, loop.time() - start

        async def guesser(k):
            # 200 loopback addresses: any local process may bind them, so they are one peer.
            reader, writer = await asyncio.open_connection(HOST, PORT, local_addr=(f"127.0.{k % 2}.{k // 2 % 100 + 2}", 0))
            try:
                for i in range(10 ** 6):
                    status = await asyncio.wait_for(http1_exchange(reader, writer, wrong(f"{k}-{i}")),
                                                    max(0.01, stop - loop.time()))
                    self.assertEqual(status, 401)
                    answered.append(loop.time())
            except asyncio.TimeoutError:
                pass
            finally:
                writer.close()

        async def h2_guesser(conn, i):
            try:
                status, _, _ = await asyncio.wait_for(
                    conn.request("GET", "/dav/a.txt", [("authorization", wrong(f"h2-{i}"))]), max(0.01, stop - loop.time()))
                self.assertEqual(status, 401)
                answered.append(loop.time())
            except asyncio.TimeoutError:
                pass

        baseline = min([(await one_login())[1] for _ in range(5)])
        start = loop.time()
        conn = Http2Connection()
        await conn.open()
        tasks = [loop.create_task(guesser(k)) for k in range(self.CONNECTIONS)]
        tasks += [loop.create_task(h2_guesser(conn, i)) for i in range(self.STREAMS)]
        await asyncio.sleep(self.ATTACK / 2)
        for _ in range(3):
            before = len(answered)
            status, took = await one_login()
            self.assertEqual(status, 200)
            # A wait in the guessers' queue would be a second or more per guess ahead of it.
            self.assertLess(took, baseline + 0.9, f"the right password waited {took:.3f} s ({baseline:.3f} s alone)")
            self.assertLessEqual(len(answered) - before, 2, "guesses were answered while the password waited")
        await asyncio.gather(*tasks)
        conn.close()
        elapsed = loop.time() - start
        self.assertLessEqual(len(answered), FREE_FAILURES + 2 * elapsed,
                             f"{len(answered)} guesses answered in {elapsed:.1f} s")
        self.assertGreaterEqual(len(answered), FREE_FAILURES)


class SilentConnections(unittest.TestCase):
    LIMIT = 1024
    SILENT = 1100
    IDLE = 120  # seconds a connection may idle between requests

    def test_silent_connections_past_the_descriptor_limit_go_long_before_the_idle_time(self):
        def confine():
            resource.setrlimit(resource.RLIMIT_NOFILE, (self.LIMIT, self.LIMIT))
        raise_fd_limit()
        # The standard time-outs: ten seconds for the first byte are told apart from the idle time here.
        with Server("--dav-guest", preexec_fn=confine) as s:
            with open(os.path.join(s.dir, "content", "a.txt"), "w") as f:
                f.write("a")
            silent = [socket.create_connection((HOST, PORT)) for _ in range(self.SILENT)]
            opened = time.monotonic()
            self.assertTrue(wait_for(lambda: request("GET", "/dav/a.txt").status == 503, timeout=5),
                            "the silent connections took every descriptor")
            while (res := request("GET", "/dav/a.txt")).status == 503:
                self.assertLess(time.monotonic() - opened, self.IDLE / 2, "the client is still locked out")
                time.sleep(0.1)
            self.assertEqual((res.status, res.body), (200, b"a"))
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


if __name__ == "__main__":
    unittest.main()
