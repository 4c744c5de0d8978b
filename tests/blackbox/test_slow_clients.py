"""Clients that stall or vanish: readers that stop reading a large GET (HTTP/1.1 and h2c), and
connections dropped mid-request and mid-response. Others are still served promptly, the server's memory
stays bounded, and once the clients are gone its descriptors are back to their idle count."""
import os
import socket
import struct
import time
import unittest

from harness import HOST, PORT, Connection, ServerTest, request
from probes import (H2_PREFACE, SANITIZER, TEMP_PREFIX, h2_get_frames, h2_settings, open_fds, pattern, rss_kib,
                    wait_for)

MIB = 1 << 20
BIG = 64 * MIB
STALLED = 20  # large GETs left unread at once
RSS_GROWTH_LIMIT_KIB = 48 * 1024  # far below what buffering even one stalled body would take


def raw_socket(rcvbuf=None):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.settimeout(10)
    s.connect((HOST, PORT))
    return s


def reset(s):
    """Closes with a reset, as a client that crashes or loses its network does."""
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    s.close()


class SlowAndVanishingClients(ServerTest):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.big = pattern("big", BIG)
        with open(os.path.join(cls.content, "big.bin"), "wb") as f:
            f.write(cls.big)
        with open(os.path.join(cls.content, "small.txt"), "wb") as f:
            f.write(b"small\n")
        cls.pid = cls.server.proc.pid
        # Every event loop thread serves once, so its poller and wake-up descriptors count as idle.
        conns = [Connection() for _ in range(2 * (os.cpu_count() or 1))]
        for c in conns:
            c.request("GET", "/dav/small.txt")
            c.close()
        time.sleep(3)  # past the 2 s for which the server keeps small.txt open for the next GET
        cls.idle_fds = open_fds(cls.pid)

    def setUp(self):
        self.rss_before = rss_kib(self.pid)

    def assert_others_served(self, rounds=20):
        """Quick requests get their whole answers while the stalled clients are still held: a server that made
        them wait behind those would keep them past the stall's time-out (120 s), far past the client's own
        10 s. No bound on how fast: a busy machine is slower, not wrong (timings: bench/hostile.py)."""
        for _ in range(rounds):
            res = request("GET", "/dav/small.txt")
            self.assertEqual((res.status, res.body), (200, b"small\n"))
        with Connection() as c:
            self.assertEqual(c.request("PROPFIND", "/dav/", [("Depth", "1")]).status, 207)

    def assert_memory_bounded(self, what):
        growth = rss_kib(self.pid) - self.rss_before
        if SANITIZER:  # shadow memory and quarantines make RSS meaningless there
            return
        self.assertLess(growth, RSS_GROWTH_LIMIT_KIB, f"RSS grew by {growth} KiB with {what}")

    def assert_descriptors_back(self):
        self.assertTrue(wait_for(lambda: open_fds(self.pid) == self.idle_fds, timeout=10),
                        f"descriptors: {open_fds(self.pid)} now, {self.idle_fds} when idle")

    def test_stalled_http1_readers(self):
        readers = []
        for _ in range(STALLED):
            s = raw_socket(rcvbuf=16384)
            s.sendall(b"GET /dav/big.bin HTTP/1.1\r\nHost: localhost\r\n\r\n")
            s.recv(1000)  # the answer has begun
            readers.append(s)
        time.sleep(1)  # let every sender fill what the socket buffers take
        self.assert_others_served()
        self.assert_memory_bounded(f"{STALLED} stalled 64 MiB GETs")
        for s in readers:
            reset(s)
        self.assert_descriptors_back()

    def test_stalled_h2_streams(self):
        conns = []
        for _ in range(4):
            s = raw_socket(rcvbuf=16384)
            frames = H2_PREFACE + h2_settings()
            frames += b"".join(h2_get_frames(stream, "/dav/big.bin") for stream in range(1, 20, 2))
            s.sendall(frames)  # never a WINDOW_UPDATE: the server may send 64 KiB per connection
            conns.append(s)
        time.sleep(1)
        self.assert_others_served()
        self.assert_memory_bounded("40 stalled h2 streams of 64 MiB")
        for s in conns:
            reset(s)
        self.assert_descriptors_back()

    def test_whole_body_reaches_a_reader_that_resumes(self):
        s = raw_socket(rcvbuf=16384)
        s.sendall(b"GET /dav/big.bin HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
        time.sleep(1)
        received = bytearray()
        while True:
            chunk = s.recv(1 << 20)
            if not chunk:
                break
            received += chunk
        s.close()
        head, body = bytes(received).split(b"\r\n\r\n", 1)
        self.assertTrue(head.startswith(b"HTTP/1.1 200 "))
        self.assertEqual(len(body), BIG)
        self.assertTrue(body == self.big, "the resumed body differs from the file")

    def test_clients_vanishing_mid_request_and_mid_response(self):
        for k in range(60):
            s = raw_socket()
            if k % 3 == 0:  # half a head
                s.sendall(b"PROPFIND /dav/ HTTP/1.1\r\nHost: localhost\r\nDep")
            elif k % 3 == 1:  # a PUT that stops part way
                s.sendall(b"PUT /dav/small.txt HTTP/1.1\r\nHost: localhost\r\nContent-Length: %d\r\n\r\n" % (8 * MIB))
                s.sendall(b"z" * MIB)
            else:  # an answer that is never read to its end
                s.sendall(b"GET /dav/big.bin HTTP/1.1\r\nHost: localhost\r\n\r\n")
                s.recv(65536)
            reset(s) if k % 2 else s.close()
        self.assert_others_served()
        self.assert_memory_bounded("60 vanished clients")
        self.assert_descriptors_back()
        self.assertEqual(sorted(os.listdir(self.content)), ["big.bin", "small.txt"])
        self.assertFalse([n for n in os.listdir(self.content) if n.startswith(TEMP_PREFIX)])


if __name__ == "__main__":
    unittest.main()
