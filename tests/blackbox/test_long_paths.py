"""Long and deep paths from a request: the target, the file API's `path`, "Destination". Each past its
bound gets 414 on both protocols before the server does any work for it; the server stays up and small,
and the tree is not touched."""
import os
import unittest

from harness import Connection, ServerTest, h2_request, request
from probes import SANITIZER, rss_kib

DEEP = "a/" * 30000  # 60 KB: far below the head bound, far past the path bounds
SEGMENTS_4000 = "a/" * 4000  # within the 8 KiB target, past 255 segments


# (method, target, extra fields, status): the bounds, and paths inside them that are served as usual. A
# name past the file system's own bound (255 bytes) is 414 too, from the file system, so names stay short.
NAMES_2000 = ("n" * 100 + "/") * 20  # 2,020 bytes, 20 segments
CASES = [
    ("GET", "/dav/" + DEEP, (), 414),  # once a stack overflow
    ("GET", "/dav/" + SEGMENTS_4000, (), 414),
    ("PROPFIND", "/dav/" + "a/" * 256, (("Depth", "0"),), 414),
    ("GET", "/dav/" + "a/" * 254 + "f.txt", (), 404),
    ("GET", "/dav/" + NAMES_2000 * 2 + "n" * 57, (), 414),  # 4,097 bytes
    ("GET", "/dav/" + NAMES_2000 + "n" * 55, (), 404),
    ("GET", "/dav/" + NAMES_2000.replace("n", "%6E"), (), 404),  # 6 KB as sent, 2 KB decoded
    ("GET", "/api/file?path=" + "a%2F" * 2500, (), 414),
    ("GET", "/api/file?path=" + "a%2F" * 300, (), 414),
    ("GET", "/api/files?path=" + SEGMENTS_4000, (), 414),
    ("POST", "/api/file?path=" + "a/" * 300 + "new.txt", (), 414),
    ("GET", "/api/file?path=" + "a/" * 254 + "f.txt", (), 404),
    ("COPY", "/dav/f.txt", (("Destination", "/dav/" + DEEP),), 414),  # once 2 GiB at 200 KB
    ("COPY", "/dav/f.txt", (("Destination", "http://127.0.0.1:8080/dav/" + "a/" * 300 + "copy.txt"),), 414),
    ("MOVE", "/dav/f.txt", (("Destination", "/dav/" + NAMES_2000 * 3),), 414),
    ("COPY", "/dav/f.txt", (("Destination", "/dav/" + "a/" * 254 + "copy.txt"),), 409),  # no such folder
    ("PUT", "/dav/" + "a/" * 300 + "new.txt", (), 414),
    ("MKCOL", "/dav/" + NAMES_2000 * 3, (), 414),
]


class LongPaths(ServerTest):
    ARGS = ("--dav-guest", "--file-api")

    def setUp(self):
        self.write("f.txt", b"file\n")

    def assert_tree_untouched(self):
        self.assertEqual(os.listdir(self.content), ["f.txt"])
        self.assertEqual(self.read("f.txt"), b"file\n")

    def test_paths_past_a_bound_are_refused_on_both_protocols(self):
        for method, target, fields, status in CASES:
            body = b"x" if method in ("PUT", "POST") else b""
            # Over h2c without the body: a refused stream's body is not drained there yet, and curl may
            # report the reset of the stream instead of the answer.
            for protocol, send in (("HTTP/1.1", request), ("h2c", lambda *a: h2_request(*a[:3]))):
                with self.subTest(protocol=protocol, method=method, target=target[:40], size=len(target)):
                    res = send(method, target, list(fields), body)
                    self.assertEqual(res.status, status, res)
                    if status == 414 and protocol == "HTTP/1.1" and target.startswith("/dav"):
                        self.assertEqual(res.header("connection"), "close")
                    self.assert_tree_untouched()
        with Connection() as c:
            self.assertEqual(c.request("GET", "/dav/f.txt").body, b"file\n")

    @unittest.skipIf(SANITIZER == "address", "AddressSanitizer keeps freed memory in quarantine")
    def test_deep_paths_leave_memory_where_it_was(self):
        pid = self.server.proc.pid
        for _ in range(3):
            self.assertEqual(request("GET", "/dav/f.txt").status, 200)
        idle = rss_kib(pid)
        for i in range(50):
            method, target, fields = [
                ("GET", "/dav/" + SEGMENTS_4000, ()),
                ("GET", "/api/file?path=" + SEGMENTS_4000, ()),
                ("COPY", "/dav/f.txt", (("Destination", "/dav/" + SEGMENTS_4000),)),
            ][i % 3]
            self.assertEqual(request(method, target, fields).status, 414)
        slack = 8 * 1024 * (4 if SANITIZER else 1)
        self.assertLess(rss_kib(pid) - idle, slack, "deep paths cost memory")
        self.assert_tree_untouched()


if __name__ == "__main__":
    unittest.main()
