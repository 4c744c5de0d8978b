"""GET, HEAD, PUT and PATCH against the real server, over HTTP/1.1 and h2c: ranges, lengths, large bodies."""
import hashlib
import os
import unittest

from harness import Connection, ServerTest, h2_request, request

PROTOCOLS = {"h1": request, "h2": lambda m, t, h=(), b=b"": h2_request(m, t, h, b or None)}
HUNDRED = bytes(range(32, 132))
PARTIAL = ("Content-Type", "application/x-sabredav-partialupdate")


def part(first, last):
    return (b"\n--BOUNDARY\nContent-Range: bytes %d-%d/100\nContent-Type: text/plain\n\n" % (first, last)
            + HUNDRED[first:last + 1])


class Transfer(ServerTest):
    def test_ranges_and_lengths(self):
        self.write("hundred.txt", HUNDRED)
        # method, range, status, content-length (None: absent), body
        cases = [
            ("GET", "bytes=0-4", 206, "5", HUNDRED[:5]),
            ("HEAD", "bytes=0-4", 206, "5", b""),
            ("GET", "bytes=-500", 200, "100", HUNDRED),
            ("GET", "bytes=90-200", 206, "10", HUNDRED[90:]),
            ("GET", "bytes=200-300", 416, "0", b""),
            ("GET", "bytes=0-1,5-6", 206, None, part(0, 1) + part(5, 6) + b"\n--BOUNDARY--\n"),
        ]
        for name, send in PROTOCOLS.items():
            for method, value, status, length, body in cases:
                with self.subTest(protocol=name, method=method, range=value):
                    res = send(method, "/dav/hundred.txt", [("Range", value)])
                    self.assertEqual(res.status, status)
                    self.assertEqual(res.header("content-length"), length)
                    if not (name == "h2" and method == "HEAD"):  # curl -I writes the head where the body goes
                        self.assertEqual(res.body, body)

    def test_preconditions_announce_lengths(self):
        self.write("hundred.txt", HUNDRED)
        tag = request("GET", "/dav/hundred.txt").header("etag")
        for name, send in PROTOCOLS.items():
            with self.subTest(protocol=name):
                res = send("GET", "/dav/hundred.txt", [("If-None-Match", tag)])
                self.assertEqual((res.status, res.header("content-length"), res.body), (304, "100", b""))
                res = send("GET", "/dav/hundred.txt", [("If-Match", '"other"')])
                self.assertEqual((res.status, res.header("content-length"), res.body), (412, "0", b""))

    def test_writes(self):
        for name, send in PROTOCOLS.items():
            with self.subTest(protocol=name):
                target = f"/dav/{name}.txt"
                created = send("PUT", target, [], b"0123456789")
                self.assertEqual(created.status, 201)
                self.assertEqual(send("GET", target).header("etag"), created.header("etag"))
                self.assertEqual(send("PUT", target, [("Content-Range", "bytes 2-3/*")], b"AB").status, 204)
                res = send("PATCH", target, [PARTIAL, ("X-Update-Range", "append")], b"XYZ")
                self.assertEqual(res.status, 204)
                self.assertEqual(self.read(f"{name}.txt"), b"01AB456789XYZ")

    def test_refusal_comes_before_the_body(self):
        # The client waits for 100 Continue; a refused PATCH must not ask for the body.
        self.write("keep.txt", b"kept")
        with Connection() as c:
            c.send("PATCH", "/dav/keep.txt", [("Content-Type", "text/plain"), ("Content-Length", "1000000"),
                                             ("X-Update-Range", "append"), ("Expect", "100-continue")])
            res = c.read_response()
            self.assertEqual(res.status, 415)
            self.assertEqual(res.header("connection"), "close")
        self.assertEqual(self.read("keep.txt"), b"kept")

    def test_large_bodies_stream_whole(self):
        data = os.urandom(1 << 20) * 16  # 16 MiB: many pieces each way
        digest = hashlib.sha256(data).hexdigest()
        for name, send in PROTOCOLS.items():
            with self.subTest(protocol=name):
                self.assertEqual(send("PUT", f"/dav/big-{name}.bin", [], data).status, 201)
                self.assertEqual(hashlib.sha256(self.read(f"big-{name}.bin")).hexdigest(), digest)
                res = send("GET", f"/dav/big-{name}.bin")
                self.assertEqual(res.status, 200)
                self.assertEqual(hashlib.sha256(res.body).hexdigest(), digest)
                # A large range that starts inside a page.
                res = send("GET", f"/dav/big-{name}.bin", [("Range", "bytes=1000-900999")])
                self.assertEqual((res.status, len(res.body)), (206, 900000))
                self.assertEqual(res.body, data[1000:901000])


if __name__ == "__main__":
    unittest.main()
