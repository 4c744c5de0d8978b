"""Hostile requests: smuggling shapes, heads past the size bound, XML bombs and external entities, deep
XML nesting, and paths that try every way out of the content directory. Each gets a clean error answer,
and nothing outside the content directory is read or changed."""
import os
import socket
import unittest

from harness import HOST, PORT, Connection, ServerTest, request
from probes import disk_names, rss_kib

SECRET = b"top secret, outside the content directory\n"


def exchange(raw, timeout=5):
    """Sends raw bytes on a fresh connection; returns every answer's status and whether it was closed."""
    s = socket.create_connection((HOST, PORT), timeout=timeout)
    s.sendall(raw)
    out, closed = b"", False
    try:
        while True:
            chunk = s.recv(65536)
            if not chunk:
                closed = True
                break
            out += chunk
    except socket.timeout:
        pass
    except ConnectionResetError:
        closed = True
    s.close()
    statuses = [int(line.split(b" ")[1]) for line in out.split(b"\r\n") if line.startswith(b"HTTP/1.1 ")]
    return statuses, closed, out


SMUGGLED = b"DELETE /dav/victim.txt HTTP/1.1\r\nHost: localhost\r\n\r\n"
SMUGGLING = [  # (name, head fields of a PUT whose body is the smuggled DELETE)
    ("length and chunked", b"Content-Length: 5\r\nTransfer-Encoding: chunked\r\n"),
    ("chunked and length", b"Transfer-Encoding: chunked\r\nContent-Length: 5\r\n"),
    ("two lengths", b"Content-Length: 0\r\nContent-Length: 45\r\n"),
    ("signed length", b"Content-Length: +0\r\n"),
    ("coding not ending in chunked", b"Transfer-Encoding: chunked, gzip\r\n"),
    ("unknown coding", b"Transfer-Encoding: xchunked\r\n"),
    ("coding alone", b"Transfer-Encoding: gzip\r\n"),
    ("space before colon", b"Transfer-Encoding : chunked\r\n"),
    ("folded coding", b"Transfer-Encoding:\r\n chunked\r\nContent-Length: 0\r\n"),
    ("folded length", b"Content-Length: 0\r\n 5\r\n"),
]


class Smuggling(ServerTest):
    def setUp(self):
        self.victim = os.path.join(self.content, "victim.txt")
        with open(self.victim, "wb") as f:
            f.write(b"victim\n")
        if os.path.exists(os.path.join(self.content, "a.txt")):
            os.remove(os.path.join(self.content, "a.txt"))

    def test_ambiguous_framing_is_refused_and_nothing_rides_along(self):
        for name, fields in SMUGGLING:
            with self.subTest(name):
                raw = b"PUT /dav/a.txt HTTP/1.1\r\nHost: localhost\r\n" + fields + b"\r\n" + b"0\r\n\r\n" + SMUGGLED
                statuses, closed, _ = exchange(raw)
                self.assertEqual(statuses, [400])
                self.assertTrue(closed)
                self.assertTrue(os.path.exists(self.victim), "the smuggled DELETE ran")
                self.assertFalse(os.path.exists(os.path.join(self.content, "a.txt")))

    def test_transfer_coding_in_http10_is_refused(self):
        raw = b"PUT /dav/a.txt HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n4\r\ndata\r\n0\r\n\r\n"
        self.assertEqual(exchange(raw)[:2], ([400], True))
        self.assertFalse(os.path.exists(os.path.join(self.content, "a.txt")))

    def test_folded_ordinary_field_and_repeated_equal_length_are_accepted(self):
        statuses, closed, _ = exchange(b"GET /dav/victim.txt HTTP/1.1\r\nHost: localhost\r\nX-A: a\r\n b\r\n"
                                       b"Connection: close\r\n\r\n")
        self.assertEqual((statuses, closed), ([200], True))
        raw = b"PUT /dav/a.txt HTTP/1.1\r\nHost: localhost\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\nabc" + SMUGGLED
        self.assertEqual(exchange(raw)[0], [201, 204])
        self.assertFalse(os.path.exists(self.victim))  # a genuine second request, framed soundly


class OversizedHeads(ServerTest):
    def test_heads_past_the_bound_get_431_and_close(self):
        pid = self.server.proc.pid
        before = rss_kib(pid)
        cases = [
            ("long target", b"GET /dav/" + b"a" * (2 << 20) + b" HTTP/1.1\r\nHost: localhost\r\n\r\n"),
            ("long field", b"GET /dav/ HTTP/1.1\r\nHost: localhost\r\nX-Big: " + b"b" * (2 << 20) + b"\r\n\r\n"),
            ("many fields", b"GET /dav/ HTTP/1.1\r\nHost: localhost\r\n" + b"X-F: v\r\n" * 200_000 + b"\r\n"),
        ]
        for name, raw in cases:
            with self.subTest(name):
                statuses, closed, _ = exchange(raw, timeout=10)
                self.assertEqual(statuses, [431])
                self.assertTrue(closed)
        self.assertLess(rss_kib(pid) - before, 32 * 1024, "large heads were kept")
        self.assertEqual(request("PROPFIND", "/dav/", [("Depth", "0")]).status, 207)

    def test_head_just_under_the_bound_is_served(self):
        res = request("GET", "/dav/missing.txt", [("X-Big", "b" * (1000 << 10))])
        self.assertEqual(res.status, 404)


PROPFIND_WITH = '<?xml version="1.0"?>{doctype}<D:propfind xmlns:D="DAV:"><D:prop>{prop}</D:prop></D:propfind>'


def billion_laughs():
    entities = '<!ENTITY l0 "lol">' + "".join(f'<!ENTITY l{k} "{"&l%d;" % (k - 1) * 10}">' for k in range(1, 10))
    return PROPFIND_WITH.format(doctype=f"<!DOCTYPE D:propfind [{entities}]>", prop="<x:a xmlns:x='urn:&l9;'/>")


class HostileXml(ServerTest):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.secret = os.path.join(cls.server.dir, "secret.txt")
        with open(cls.secret, "wb") as f:
            f.write(SECRET)
        cls.fifo = os.path.join(cls.server.dir, "never-written")
        os.mkfifo(cls.fifo)  # a parser that opens it would hang the request
        with open(os.path.join(cls.content, "f.txt"), "wb") as f:
            f.write(b"file\n")

    def bodies(self):
        external = lambda target: PROPFIND_WITH.format(
            doctype=f'<!DOCTYPE D:propfind [<!ENTITY e SYSTEM "file://{target}">]>',
            prop="<x:a xmlns:x='urn:x'>&e;</x:a><D:displayname>&e;</D:displayname>")
        parameter = lambda target: PROPFIND_WITH.format(
            doctype=f'<!DOCTYPE D:propfind [<!ENTITY % p SYSTEM "file://{target}"> %p;]>', prop="<D:getetag/>")
        return [
            ("billion laughs", billion_laughs()),
            ("quadratic blow-up", PROPFIND_WITH.format(
                doctype=f'<!DOCTYPE D:propfind [<!ENTITY a "{"x" * 30000}">]>', prop="<x:a xmlns:x='urn:x'/>"
                + "&a;" * 1000)),
            ("external entity", external(self.secret)),
            ("external entity on a pipe", external(self.fifo)),
            ("parameter entity", parameter(self.secret)),
            ("external subset", PROPFIND_WITH.format(doctype=f'<!DOCTYPE D:propfind SYSTEM "file://{self.fifo}">',
                                                    prop="<D:getetag/>")),
            ("deep nesting", '<?xml version="1.0"?><D:propfind xmlns:D="DAV:"><D:prop>' + "<x>" * 8000
             + "</x>" * 8000 + "</D:prop></D:propfind>"),
        ]

    def test_each_body_gets_a_clean_answer_without_outside_content(self):
        pid = self.server.proc.pid
        for method in ("PROPFIND", "PROPPATCH", "LOCK"):
            for name, body in self.bodies():
                with self.subTest(method=method, body=name):
                    before = rss_kib(pid)
                    # An entity read from the pipe would hang the answer past the client's 10 s.
                    res = request(method, "/dav/f.txt", [("Depth", "0")], body.encode())
                    self.assertIn(res.status, (207, 400, 415, 501), res)
                    self.assertNotIn(SECRET.strip(), res.body)
                    self.assertNotIn(b"lollol", res.body)
                    self.assertLess(rss_kib(pid) - before, 64 * 1024, "entity expansion reached memory")
        with open(os.path.join(self.content, "f.txt"), "rb") as f:
            self.assertEqual(f.read(), b"file\n")


ESCAPES = [  # request targets that climb out or smuggle a separator; status of the clean refusal
    ("/dav/../secret.txt", 502),
    ("/dav/a/../../secret.txt", 502),
    ("/dav/%2e%2e/secret.txt", 502),
    ("/dav/%2E%2e/%2e%2E/secret.txt", 403),
    ("/dav/../../secret.txt", 403),
    ("/dav/%2e%2e%2fsecret.txt", 400),
    ("/dav/..%2Fsecret.txt", 400),
    ("/dav/a%00b", 400),
    ("/dav/secret.txt%00.txt", 400),
    ("/dav/\x7f", 400),
    ("/dav/a#/../../secret.txt", 400),
]
# The absolute form of the first escape: routed by its path, so refused the same way.
ABSOLUTE_FORM = "http://127.0.0.1:8080/dav/../secret.txt"
DESTINATIONS = [  # Destination values of a COPY or MOVE of /dav/f.txt; status of the refusal
    ("http://127.0.0.1:8080/dav/../secret.txt", 502),
    ("http://elsewhere.example/dav/%2e%2e/secret.txt", 502),
    ("/dav/a/../../secret.txt", 502),
    ("/dav/../../secret.txt", 403),
    ("/dav/%2e%2e%2fsecret.txt", 400),
    ("/dav/a%00b", 400),
    ("/secret.txt", 502),
    ("http://127.0.0.1:8080/secret.txt", 502),
]


class PathEscapes(ServerTest):
    def setUp(self):
        self.secret = os.path.join(self.server.dir, "secret.txt")
        with open(self.secret, "wb") as f:
            f.write(SECRET)
        with open(os.path.join(self.content, "f.txt"), "wb") as f:
            f.write(b"file\n")
        self.outside = self.outside_names()

    def outside_names(self):
        """Names outside the content directory, but the versions it keeps of its own files (their folders
        inside the store mirror resource paths, so a name that climbed out would show there too)."""
        store = ".local/state/kovo-editor-ui/history/"
        names = disk_names(self.server.dir)
        kept = [n for n in names if n.startswith(store)]
        for name in kept:
            self.assertRegex(name, r"^\.local/state/kovo-editor-ui/history/([^/]+/((files|tmp)/.*)?)?$")
            self.assertNotIn("/../", name)
        return [n for n in names if not n.startswith("content/") and not n.startswith(store)]

    def assert_nothing_outside_changed(self):
        with open(self.secret, "rb") as f:
            self.assertEqual(f.read(), SECRET)
        self.assertEqual(self.outside_names(), self.outside)

    def test_request_paths_that_climb_out_are_refused(self):
        for target, status in [*ESCAPES, (ABSOLUTE_FORM, 502)]:
            for method, body in (("GET", b""), ("PUT", b"overwritten"), ("DELETE", b""), ("MKCOL", b""),
                                 ("PROPFIND", b""), ("COPY", b""), ("MOVE", b"")):
                with self.subTest(method=method, target=target):
                    ask_close = "Connection: close\r\n" if target == ABSOLUTE_FORM else ""
                    statuses, closed, out = exchange(
                        f"{method} {target} HTTP/1.1\r\nHost: localhost\r\nDestination: /dav/copy.txt\r\n{ask_close}"
                        f"Content-Length: {len(body)}\r\n\r\n".encode("latin-1") + body)
                    self.assertEqual(statuses, [status])
                    self.assertTrue(closed, "a refused path must close the connection")
                    self.assertNotIn(SECRET.strip(), out)
        self.assert_nothing_outside_changed()
        self.assertEqual(os.listdir(self.content), ["f.txt"])

    def test_destinations_that_climb_out_are_refused(self):
        for destination, status in DESTINATIONS:
            for method in ("COPY", "MOVE"):
                with self.subTest(method=method, destination=destination):
                    res = request(method, "/dav/f.txt", [("Destination", destination), ("Overwrite", "T")])
                    self.assertEqual(res.status, status)
                    self.assert_nothing_outside_changed()
        self.assertEqual(os.listdir(self.content), ["f.txt"])

    def test_backslashes_are_plain_name_bytes(self):
        for target in ("/dav/..\\secret.txt", "/dav/%5c..%5csecret.txt", "/dav/..%5C..%5Csecret.txt"):
            with self.subTest(target):
                with Connection() as c:
                    self.assertEqual(c.request("GET", target).status, 404)
                    self.assertEqual(c.request("PUT", target, body=b"inside").status, 201)
                    self.assertEqual(c.request("DELETE", target).status, 204)
        self.assert_nothing_outside_changed()
        self.assertEqual(os.listdir(self.content), ["f.txt"])


if __name__ == "__main__":
    unittest.main()
