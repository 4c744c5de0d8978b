"""What one hostile client may cost, over HTTP/1.1 and h2c: header floods, silent and trickling
connections, stalled bodies, unread answers, a zero window over many streams, half-sent /rpc bodies and
descriptor exhaustion. Each case runs next to a well-behaved client that must be served meanwhile, and the
server's memory and descriptors must be back near their idle figures afterwards. The time-outs come from
the test build with every time-out a sixtieth as long (head 0.5 s, idle 2 s, body 1 s, unread answer 2 s).
Also the conformance fixes beside them: absolute-form targets, a body that ends early, a 65-list "If"."""
import os
import resource
import socket
import struct
import threading
import time
import unittest

from h2_client import (DATA, END_HEADERS, END_STREAM, GOAWAY, HEADERS, RST_STREAM, SETTINGS,
                       SETTINGS_HEADER_TABLE_SIZE, SETTINGS_INITIAL_WINDOW_SIZE, WINDOW_UPDATE, decode_status, frame)
from harness import HOST, PORT, QUICK_BINARY, Connection, Server, ServerTest, h2_request, request
from probes import H2_PREFACE, SANITIZER, open_fds, pattern, rss_kib, wait_for

MIB = 1 << 20
CONTINUATION = 0x9
CANCEL = 0x8
INTERNAL_ERROR = 0x2


def connect(rcvbuf=None, timeout=10):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.settimeout(timeout)
    s.connect((HOST, PORT))
    return s


def is_closed_by_server(s, wait=5.0):
    """True when the server has ended the connection (after any bytes it sent first)."""
    s.settimeout(wait)
    try:
        while True:
            if not s.recv(1 << 16):
                return True
    except socket.timeout:
        return False
    except OSError:
        return True


def hpack_int(value, prefix, flags=0):
    mask = (1 << prefix) - 1
    if value < mask:
        return bytes([flags | value])
    out, value = [flags | mask], value - mask
    while value >= 128:
        out.append((value & 0x7F) | 0x80)
        value >>= 7
    return bytes(out + [value])


def literal(name, value, indexed=False):
    """A literal field with a new name, without Huffman coding; `indexed` adds it to the dynamic table."""
    def text(s):
        data = s.encode("latin-1")
        return hpack_int(len(data), 7) + data
    return (b"\x40" if indexed else b"\x00") + text(name) + text(value)


def request_block(method, path, extra=()):
    fields = [(":method", method), (":scheme", "http"), (":path", path), (":authority", f"{HOST}:{PORT}"), *extra]
    return b"".join(literal(k, v) for k, v in fields)


def header_frames(stream, block, end_stream):
    """HEADERS and CONTINUATION frames of at most 16 KiB for one block."""
    pieces = [block[at:at + 16384] for at in range(0, len(block), 16384)] or [b""]
    out = b""
    for k, piece in enumerate(pieces):
        flags = (END_HEADERS if k == len(pieces) - 1 else 0) | (END_STREAM if k == 0 and end_stream else 0)
        out += frame(HEADERS if k == 0 else CONTINUATION, flags, stream, piece)
    return out


def h2_open(window=None, rcvbuf=None):
    """An h2c connection that asks for no dynamic table in answers, optionally with this stream window."""
    s = connect(rcvbuf)
    settings = [(SETTINGS_HEADER_TABLE_SIZE, 0)] + ([(SETTINGS_INITIAL_WINDOW_SIZE, window)] if window is not None
                                                    else [])
    s.sendall(H2_PREFACE + frame(SETTINGS, 0, 0, b"".join(struct.pack(">HI", k, v) for k, v in settings)))
    return s


def h2_frames(s, until, wait=10.0):
    """Reads frames until until(frames) holds, the connection ends or `wait` passes; all frames read."""
    frames, buf, deadline = [], b"", time.time() + wait
    while not until(frames) and time.time() < deadline:
        s.settimeout(max(0.05, deadline - time.time()))
        try:
            chunk = s.recv(1 << 16)
        except socket.timeout:
            break
        except OSError:
            frames.append((None, 0, 0, b""))
            break
        if not chunk:
            frames.append((None, 0, 0, b""))  # the server closed
            break
        buf += chunk
        while len(buf) >= 9 and len(buf) >= 9 + int.from_bytes(buf[:3], "big"):
            length = int.from_bytes(buf[:3], "big")
            frames.append((buf[3], buf[4], int.from_bytes(buf[5:9], "big") & 0x7FFFFFFF, buf[9:9 + length]))
            buf = buf[9 + length:]
    return frames


def statuses(frames):
    return {sid: decode_status(payload) for kind, _, sid, payload in frames if kind == HEADERS}


def resets(frames):
    return {sid: int.from_bytes(payload[:4], "big") for kind, _, sid, payload in frames if kind == RST_STREAM}


def closed(frames):
    return any(kind in (None, GOAWAY) for kind, _, _, _ in frames)


class LimitTest(ServerTest):
    """The quick-time-out build; big.bin (2 MiB) and small.txt in the content directory."""
    BINARY = QUICK_BINARY
    RSS_GROWTH_LIMIT_KIB = 40 * 1024

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        with open(os.path.join(cls.content, "big.bin"), "wb") as f:
            f.write(pattern("big", 2 * MIB))
        with open(os.path.join(cls.content, "small.txt"), "wb") as f:
            f.write(b"small\n")
        cls.pid = cls.server.proc.pid
        # Every event loop thread serves once over each protocol, so its descriptors count as idle.
        for _ in range(2 * (os.cpu_count() or 1)):
            request("GET", "/dav/small.txt")
            h2_request("GET", "/dav/small.txt")
        time.sleep(0.3)
        cls.idle_fds = open_fds(cls.pid)

    def setUp(self):
        self.rss_before = rss_kib(self.pid)

    def assert_others_served(self):
        """A well-behaved client over each protocol gets its whole answer while the attack's connections are
        still open. No bound on how fast: a busy machine is slower, not wrong (timings: bench/hostile.py)."""
        for protocol in ("HTTP/1.1", "h2c"):
            res = request("GET", "/dav/small.txt") if protocol == "HTTP/1.1" else h2_request("GET", "/dav/small.txt")
            self.assertEqual((res.status, res.body), (200, b"small\n"), protocol)

    def assert_memory_bounded(self, what):
        growth = rss_kib(self.pid) - self.rss_before
        if not SANITIZER:  # shadow memory and quarantines make RSS meaningless there
            self.assertLess(growth, self.RSS_GROWTH_LIMIT_KIB, f"RSS grew by {growth} KiB with {what}")

    def assert_descriptors_back(self, timeout=10):
        self.assertTrue(wait_for(lambda: open_fds(self.pid) <= self.idle_fds, timeout=timeout),
                        f"descriptors: {open_fds(self.pid)} now, {self.idle_fds} when idle")


class HeaderFloods(LimitTest):
    # The program itself: a pause of a loaded machine within one of these 131 KB header blocks would pass
    # the quick build's head time-out and end the flood before every stream is answered.
    BINARY = None

    def test_http1_heads_over_the_field_bounds_get_431(self):
        cases = [
            ("200,000 tiny fields", b"X-F: v\r\n" * 200_000),
            ("257 fields", b"".join(b"X-%d: v\r\n" % k for k in range(256))),  # and Host
            ("255 fields of 4 KiB: over once 32 bytes per field count", b"X: " + b"v" * 4096 + b"\r\n") ,
        ]
        cases[2] = (cases[2][0], cases[2][1] * 254)
        for name, fields in cases:
            with self.subTest(name):
                s = connect()
                s.sendall(b"GET /dav/small.txt HTTP/1.1\r\nHost: localhost\r\n" + fields + b"\r\n")
                answer = s.recv(4096)
                self.assertTrue(answer.startswith(b"HTTP/1.1 431 "), answer[:60])
                self.assertTrue(is_closed_by_server(s))
                s.close()
        with Connection() as c:  # 256 fields in all, well under the bound: served
            fields = [(f"X-{k}", "v" * 3000) for k in range(255)]
            self.assertEqual(c.request("GET", "/dav/small.txt", fields).status, 200)
        self.assert_others_served()

    def hpack_repetition(self, field, streams=128):
        """One connection, `streams` PUTs without END_STREAM, each a 131 KB block (as many CONTINUATION frames as
        the server takes) repeating one indexed field."""
        s = h2_open()
        for k in range(streams):
            block = request_block("PUT", "/dav/flood.txt") + literal(*field, indexed=True)
            block += b"\xbe" * (8 * 16384 - len(block))  # index 62: the entry just added
            s.sendall(header_frames(2 * k + 1, block, end_stream=False))
        return s, h2_frames(s, lambda f: len(statuses(f)) >= streams or closed(f), wait=120)

    def test_hpack_index_repetition_and_cookie_flood(self):
        for name, field in (("indexed field", ("x-a", "b")), ("cookie", ("cookie", "a"))):
            with self.subTest(name):
                socks = []
                for _ in range(4):
                    s, frames = self.hpack_repetition(field)
                    socks.append(s)
                    self.assertEqual(set(statuses(frames).values()), {431})
                    self.assertEqual(len(statuses(frames)), 128)
                self.assert_others_served()
                self.assert_memory_bounded(f"4 x 128 streams of 140,000 {name} fields")
                for s in socks:
                    s.close()
                self.assert_descriptors_back()
        self.assertFalse(os.path.exists(os.path.join(self.content, "flood.txt")))


class TimeOuts(LimitTest):
    def test_silent_and_trickling_connections_are_closed(self):
        silent = [connect() for _ in range(100)]
        h2_silent = [h2_open() for _ in range(50)]  # a preface and nothing more
        half_preface = [connect() for _ in range(20)]
        for s in half_preface:
            s.sendall(H2_PREFACE[:10])
        open_block = [h2_open() for _ in range(20)]  # a header block that never ends
        for s in open_block:
            s.sendall(frame(HEADERS, 0, 1, request_block("GET", "/dav/small.txt")))
        tricklers = [connect() for _ in range(20)]
        head = b"GET /dav/small.txt HTTP/1.1\r\nHost: localhost\r\n\r\n"
        cut = set()
        for at in range(30):  # one byte a tenth of a second: the head would take 4 s
            for k, s in enumerate(tricklers):
                try:
                    s.sendall(head[at:at + 1])
                except OSError:
                    cut.add(k)
            time.sleep(0.1)
        self.assert_others_served()
        for s in silent + h2_silent + half_preface + open_block + tricklers:
            self.assertTrue(is_closed_by_server(s, wait=4), "a connection outlived its time-out")
        self.assert_descriptors_back()
        for s in silent + h2_silent + half_preface + open_block + tricklers:
            s.close()

    def test_a_kept_alive_connection_is_served_until_it_idles_out(self):
        with Connection() as c:
            for _ in range(5):
                self.assertEqual(c.request("GET", "/dav/small.txt").status, 200)
                time.sleep(1)  # less than the idle time each time
            self.assertTrue(c.is_closed(wait=4))

    def test_stalled_request_bodies_end_and_keep_the_old_file(self):
        path = os.path.join(self.content, "keep.txt")
        with open(path, "wb") as f:
            f.write(b"old\n")
        s = connect()
        s.sendall(b"PUT /dav/keep.txt HTTP/1.1\r\nHost: localhost\r\nContent-Length: 1000\r\n\r\n" + b"n" * 10)
        h2 = h2_open()
        h2.sendall(frame(HEADERS, END_HEADERS, 1, request_block("PUT", "/dav/keep.txt", [("content-length", "1000")])) +
                   frame(0, 0, 1, b"n" * 10))
        frames = h2_frames(h2, lambda f: 1 in resets(f), wait=6)
        self.assertEqual(resets(frames).get(1), CANCEL)
        self.assertTrue(is_closed_by_server(s, wait=4))
        self.assert_others_served()
        with open(path, "rb") as f:
            self.assertEqual(f.read(), b"old\n")
        self.assert_descriptors_back()
        s.close()
        h2.close()

    def test_unread_answers_free_their_files(self):
        readers = []
        for _ in range(10):
            s = connect(rcvbuf=4096)
            s.sendall(b"GET /dav/big.bin HTTP/1.1\r\nHost: localhost\r\n\r\n")
            readers.append(s)
        # h2c: no window at all, and never a WINDOW_UPDATE, on ten connections of 128 GETs each.
        zero = []
        for _ in range(10):
            s = h2_open(window=0)
            s.sendall(b"".join(header_frames(2 * k + 1, request_block("GET", "/dav/big.bin"), end_stream=True)
                               for k in range(128)))
            zero.append(s)
        time.sleep(0.5)
        self.assert_others_served()
        self.assert_memory_bounded("10 unread HTTP/1 answers and 1,280 streams without a window")
        self.assert_descriptors_back()  # while every client still holds its connection
        frames = h2_frames(zero[0], lambda f: len(resets(f)) == 128 or closed(f))
        self.assertEqual(set(resets(frames).values()) | ({CANCEL} if closed(frames) else set()), {CANCEL})
        for s in readers + zero:
            s.close()


class ShrinkingFile(LimitTest):
    def test_a_file_cut_short_under_a_waiting_h2_answer_ends_only_that_answer(self):
        # h2c answers go from the file's pages to the socket, mapped (large files) or read per frame; pages
        # cut off while the answer waits for its window reset that stream, and neither stop the server nor
        # reach the client as an ended body.
        received = lambda f: sum(len(p) for kind, _, sid, p in f if kind == DATA and sid == 1)
        for size, cut in ((2 * MIB, 100 * 1024), (200 * 1024, 70 * 1024)):
            with self.subTest(size=size):
                self.write("shrinks.bin", pattern("shrinks", size))
                s = h2_open()
                s.sendall(header_frames(1, request_block("GET", "/dav/shrinks.bin"), end_stream=True))
                frames = h2_frames(s, lambda f: received(f) >= 65535)
                self.assertEqual(received(frames), 65535)
                os.truncate(self.path("shrinks.bin"), cut)
                s.sendall(frame(WINDOW_UPDATE, 0, 0, struct.pack(">I", 4 * MIB)) +
                          frame(WINDOW_UPDATE, 0, 1, struct.pack(">I", 4 * MIB)))
                frames = h2_frames(s, lambda f: 1 in resets(f) or closed(f), wait=5)
                self.assertEqual(resets(frames), {1: INTERNAL_ERROR})
                self.assertFalse(any(kind == DATA and flags & END_STREAM for kind, flags, _, _ in frames))
                s.close()
                self.assertIsNone(self.server.proc.poll())
        self.assert_others_served()


class HalfSentRpcBodies(LimitTest):
    def test_rpc_bodies_are_not_held(self):
        socks = []
        for _ in range(100):
            s = connect()
            s.sendall(b"POST /rpc HTTP/1.1\r\nHost: localhost\r\nContent-Length: 2097152\r\n\r\n" + b"a" * (2 * MIB - 1))
            socks.append(s)
        self.assert_memory_bounded("100 half-sent 2 MiB /rpc bodies")
        self.assert_others_served()
        for s in socks:
            self.assertTrue(is_closed_by_server(s, wait=4))
            s.close()
        res = request("POST", "/rpc", body=b"a" * (2 * MIB))
        self.assertEqual(res.status, 200)
        self.assert_descriptors_back()


class DescriptorExhaustion(unittest.TestCase):
    LIMIT = 64

    @classmethod
    def setUpClass(cls):
        def confine():  # two connection threads, and few descriptors in all
            os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
            resource.setrlimit(resource.RLIMIT_NOFILE, (cls.LIMIT, cls.LIMIT))
        cls.server = Server("--dav-guest", preexec_fn=confine)
        content = os.path.join(cls.server.dir, "content")
        os.makedirs(content, exist_ok=True)
        with open(os.path.join(content, "small.txt"), "wb") as f:
            f.write(b"small\n")
        request("GET", "/dav/small.txt")
        time.sleep(0.3)
        cls.idle_fds = open_fds(cls.server.proc.pid)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def test_clients_past_the_limit_get_503_and_the_count_returns_to_idle(self):
        held, refused = [], 0
        for _ in range(2 * self.LIMIT):
            s = connect(timeout=5)
            s.sendall(b"GET /favicon.svg HTTP/1.1\r\nHost: localhost\r\n\r\n")  # served without a descriptor
            answer = s.recv(4096)  # never left without an answer in the backlog
            if answer.startswith(b"HTTP/1.1 503 "):
                refused += 1
                self.assertTrue(is_closed_by_server(s))
                s.close()
            else:
                self.assertTrue(answer.startswith(b"HTTP/1.1 200 "), answer[:60])
                held.append(s)
        self.assertGreater(refused, 0)
        self.assertGreater(len(held), self.LIMIT // 2)
        for s in held:
            s.close()
        self.assertTrue(wait_for(lambda: open_fds(self.server.proc.pid) <= self.idle_fds, timeout=10))
        self.assertEqual(request("GET", "/dav/small.txt").status, 200)


class Conformance(LimitTest):
    def test_absolute_form_targets_are_routed_by_their_path(self):
        cases = [
            ("GET http://127.0.0.1:8080/dav/small.txt HTTP/1.1", 200, b"small\n"),
            ("GET http://127.0.0.1:8080/favicon.svg HTTP/1.1", 200, None),
            ("GET http://127.0.0.1:8080/dav/small.txt?x=1 HTTP/1.1", 200, b"small\n"),
            ("GET http://127.0.0.1:8080 HTTP/1.1", 200, None),  # the file browser page at "/"
            ("GET https://127.0.0.1:8080/dav/small.txt HTTP/1.1", 400, b""),
            ("GET http://user@127.0.0.1:8080/dav/small.txt HTTP/1.1", 400, b""),
        ]
        for line, status, body in cases:
            with self.subTest(line), Connection() as c:
                c.send_raw(line.encode() + b"\r\nHost: elsewhere.example\r\n\r\n")
                res = c.read_response()
                self.assertEqual(res.status, status)
                if body is not None:
                    self.assertEqual(res.body, body)

    def test_a_body_that_ends_early_answers_400_and_closes(self):
        s = connect()
        s.sendall(b"PUT /dav/short.txt HTTP/1.1\r\nHost: localhost\r\nContent-Length: 100\r\n\r\n" + b"s" * 10)
        s.shutdown(socket.SHUT_WR)
        answer = s.recv(4096)
        self.assertTrue(answer.startswith(b"HTTP/1.1 400 "), answer[:60])
        self.assertIn(b"connection: close", answer.lower())
        self.assertTrue(is_closed_by_server(s))
        s.close()

    def test_an_if_header_of_65_lists_is_refused(self):
        path = os.path.join(self.content, "victim.txt")
        for lists, status in ((65, 400), (64, 204)):
            header = ("If", " ".join(f"(<urn:uuid:{k}>)" for k in range(lists)))
            for protocol in ("HTTP/1.1", "h2c"):
                with self.subTest(lists=lists, protocol=protocol):
                    with open(path, "wb") as f:
                        f.write(b"v\n")
                    if protocol == "HTTP/1.1":
                        with Connection() as c:
                            res = c.request("DELETE", "/dav/victim.txt", [header])
                            self.assertEqual(res.header("connection") == "close", status == 400)
                    else:
                        res = h2_request("DELETE", "/dav/victim.txt", [header])
                    self.assertEqual(res.status, status)
                    self.assertEqual(os.path.exists(path), status == 400)

    def test_head_with_several_ranges_announces_no_length(self):
        for protocol in ("HTTP/1.1", "h2c"):
            with self.subTest(protocol):
                headers = [("Range", "bytes=0-1,3-4")]
                res = (request("HEAD", "/dav/small.txt", headers) if protocol == "HTTP/1.1"
                       else h2_request("HEAD", "/dav/small.txt", headers))
                self.assertEqual(res.status, 206)
                self.assertEqual(res.header("content-type"), "multipart/byteranges; boundary=BOUNDARY")
                self.assertIsNone(res.header("content-length"))

    def test_refused_put_keeps_the_connection_only_for_a_small_unread_body(self):
        for size, kept in ((64 * 1024, True), (64 * 1024 + 1, False)):
            with self.subTest(size=size), Connection() as c:
                c.send("PUT", "/dav/missing-dir/x.txt", [("Content-Length", str(size))])
                c.send_raw(b"p" * size)
                self.assertEqual(c.read_response().status, 404)
                self.assertEqual(c.is_closed(wait=1), not kept)


if __name__ == "__main__":
    unittest.main()
