"""What a hostile local client or web page meets: the Host and Origin checks, sandboxed file answers,
slowed password guessing, and the password kept out of the process list."""
import base64
import os
import shutil
import tempfile
import threading
import time
import unittest

from harness import Connection, Server, h2_request, request, run

GOOD = "Basic " + base64.b64encode(b"admin:s3cret").decode()


def basic(password):
    return "Basic " + base64.b64encode(b"admin:" + password.encode()).decode()


class Checks(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server("--dav-guest", "--file-api", "--allow-host", "Notes.Example.org", "--allow-origin", "http://desktop.example:3000")
        cls.content = os.path.join(cls.server.dir, "content")
        os.makedirs(cls.content, exist_ok=True)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def put_file(self, name, text):
        with open(os.path.join(self.content, name), "w") as f:
            f.write(text)

    def test_host_names_a_local_server_or_a_listed_one(self):
        self.put_file("a.txt", "a")
        cases = [  # (target, Host fields, status)
            ("/dav/a.txt", ["127.0.0.1:8080"], 200),
            ("/dav/a.txt", ["localhost:8080"], 200),
            ("/dav/a.txt", ["[::1]:8080"], 200),
            ("/dav/a.txt", ["notes.example.org"], 200),
            ("/dav/a.txt", ["attacker.example:8080"], 403),
            ("/", ["attacker.example:8080"], 403),
            ("/dav/a.txt", ["localhost", "attacker.example"], 403),
            ("http://attacker.example:8080/dav/a.txt", ["localhost:8080"], 403),
        ]
        for target, hosts, status in cases:
            with self.subTest(target=target, hosts=hosts), Connection() as c:
                res = c.request("GET", target, [("Host", h) for h in hosts])
                self.assertEqual(res.status, status)
                if status == 403:
                    self.assertEqual(res.body, b"Host not allowed")
                    self.assertEqual(res.header("access-control-allow-origin"), "*")
                    self.assertFalse(c.is_closed(0.2), "a refusal keeps the connection")
        with Connection() as c:  # HTTP/1.0 may leave Host out
            c.send("GET", "/dav/a.txt", version="HTTP/1.0", host=False)
            self.assertEqual(c.read_response().status, 200)
        # Over h2c the authority is ":authority".
        self.assertEqual(h2_request("GET", "/dav/a.txt", [("Host", "attacker.example:8080")]).status, 403)
        self.assertEqual(h2_request("GET", "/dav/a.txt").status, 200)
        self.assertEqual(h2_request("OPTIONS", "/dav/a.txt", [("Host", "attacker.example:8080")]).status, 403)

    def test_origin_must_be_the_servers_own_or_a_listed_one(self):
        cases = [  # (Origin, status of a PUT to /dav/)
            (None, 201),
            ("http://127.0.0.1:8080", 201),
            ("http://desktop.example:3000", 201),
            ("http://127.0.0.2:9000", 403),
            ("http://localhost:8080", 403),  # not the origin the request names (Host 127.0.0.1:8080)
            ("http://desktop.example:3001", 403),
            ("null", 403),
        ]
        for i, (origin, status) in enumerate(cases):
            with self.subTest(origin=origin):
                name = f"o{i}.txt"
                headers = [("Origin", origin)] if origin else []
                res = request("PUT", "/dav/" + name, headers, b"new")
                self.assertEqual(res.status, status)
                self.assertEqual(os.path.exists(os.path.join(self.content, name)), status == 201)
                if status == 403:
                    self.assertEqual(res.body, b"Origin not allowed")
        self.put_file("keep.txt", "kept")
        foreign = [("Origin", "http://127.0.0.2:9000")]
        for method in ("GET", "HEAD", "PROPFIND", "DELETE", "MOVE", "PROPPATCH", "LOCK"):
            with self.subTest(method=method):
                self.assertEqual(request(method, "/dav/keep.txt", foreign + [("Destination", "/dav/moved.txt")]).status, 403)
        with open(os.path.join(self.content, "keep.txt")) as f:
            self.assertEqual(f.read(), "kept")
        self.assertEqual(h2_request("DELETE", "/dav/keep.txt", foreign).status, 403)
        self.assertTrue(os.path.exists(os.path.join(self.content, "keep.txt")))
        for method, target in (("GET", "/api/files"), ("GET", "/api/file?path=keep.txt"), ("POST", "/api/file?path=keep.txt")):
            with self.subTest(target=target):
                res = request(method, target, foreign, b"overwritten" if method == "POST" else b"")
                self.assertEqual((res.status, res.body), (403, b"Origin not allowed"))
        with open(os.path.join(self.content, "keep.txt")) as f:
            self.assertEqual(f.read(), "kept")
        self.assertEqual(request("POST", "/api/file?path=keep.txt", [("Origin", "http://127.0.0.1:8080")], b"saved").status, 200)
        # The preflight and the pages are not the user's files.
        self.assertEqual(request("OPTIONS", "/dav/keep.txt", foreign).status, 200)
        self.assertEqual(request("GET", "/", foreign).status, 200)

    def test_file_answers_cannot_run_as_the_server(self):
        self.put_file("note.html", "<script>fetch('/dav/x', {method: 'DELETE'})</script>")
        for res in (request("GET", "/dav/note.html"), request("HEAD", "/dav/note.html"), h2_request("GET", "/dav/note.html"),
                    request("GET", "/api/file?path=note.html")):
            self.assertEqual(res.all("content-security-policy"), ["frame-ancestors *", "sandbox"])
            self.assertEqual(res.header("x-content-type-options"), "nosniff")
        self.assertEqual(request("GET", "/").all("content-security-policy"), ["frame-ancestors *"])


class MarkedWithoutOrigin(unittest.TestCase):
    """A change without "origin" (a form, a beacon) that the browser marks in "sec-fetch-site"."""

    CASES = [  # (mark, method, target, status with a listed desktop origin, status without one)
        ("cross-site", "PUT", "/dav/m.txt", 201, 403),
        ("cross-site", "POST", "/api/file?path=m.txt", 201, 403),
        ("same-site", "PUT", "/dav/m.txt", 403, 403),
        ("same-site", "DELETE", "/dav/m.txt", 403, 403),
        ("same-origin", "PUT", "/dav/m.txt", 201, 201),
        ("none", "DELETE", "/dav/m.txt", 204, 204),
        ("cross-site", "GET", "/dav/m.txt", 200, 200),
    ]

    def test_needs_an_allowed_origin_of_that_kind_of_site(self):
        # The desktop origin is another site than 127.0.0.1: it covers cross-site changes, not same-site ones.
        for args, column in ((("--allow-origin", "http://desktop.example:3000"), 3), ((), 4)):
            with Server("--dav-guest", "--file-api", *args) as server:
                content = os.path.join(server.dir, "content")
                for send in (request, h2_request):
                    for case in self.CASES:
                        mark, method, target, status = case[0], case[1], case[2], case[column]
                        with self.subTest(args=args, h2=send is h2_request, mark=mark, method=method, target=target):
                            changes = method in ("PUT", "POST")
                            name = os.path.join(content, "m.txt")
                            if changes and os.path.exists(name):
                                os.remove(name)
                            elif not changes:
                                with open(name, "w") as f:
                                    f.write("kept")
                            # Over h2c without a body: a refused stream's body is not drained there yet, and
                            # curl may report the stream's reset instead of the answer.
                            fields = [("Sec-Fetch-Site", mark)]
                            res = request(method, target, fields, b"marked" if changes else b"") if send is request \
                                else h2_request(method, target, fields)
                            self.assertEqual(res.status, status)
                            if status == 403:
                                self.assertEqual(res.body, b"Origin not allowed")
                                self.assertEqual(os.path.exists(name), not changes)


class Guessing(unittest.TestCase):
    def test_failures_are_slowed_after_ten_and_the_password_still_answers_at_once(self):
        with Server("--dav-pass", "s3cret") as s:
            os.makedirs(os.path.join(s.dir, "content"), exist_ok=True)
            with open(os.path.join(s.dir, "content", "a.txt"), "w") as f:
                f.write("a")
            with Connection() as c:
                def timed(auth):
                    start = time.monotonic()
                    res = c.request("GET", "/dav/a.txt", [("Authorization", auth)] if auth else [])
                    return res.status, time.monotonic() - start

                challenges = [timed(None) for _ in range(20)]  # asking for the challenge is not a guess
                self.assertEqual({status for status, _ in challenges}, {401})
                # Against this client's own slowest answer in this run: a wait of the throttle is a whole second.
                unslowed = max(took for _, took in challenges) + 0.9
                for i in range(10):
                    status, took = timed(basic(f"guess{i}"))
                    self.assertEqual(status, 401)
                    self.assertLess(took, unslowed, f"failure {i + 1} of 10 is free")
                for i in range(3):
                    status, took = timed(basic(f"more{i}"))
                    self.assertEqual(status, 401)
                    self.assertGreaterEqual(took, 0.95, "after ten failures each one waits a second")
                    status, took = timed(GOOD)
                    self.assertEqual(status, 200)
                    self.assertLess(took, unslowed, "the right password is answered at once")
                res = c.request("GET", "/dav/", [("Authorization", basic("again"))])
                self.assertEqual((res.status, res.header("www-authenticate"), res.body),
                                 (401, 'Basic realm="WebDAV"', b"Unauthorized"))

    def test_waiting_failures_hold_no_thread(self):
        # One CPU, so one connection thread: answers waiting in the queue must not hold it.
        saved = os.sched_getaffinity(0)
        os.sched_setaffinity(0, {min(saved)})
        try:
            s = Server("--dav-pass", "s3cret")
        finally:
            os.sched_setaffinity(0, saved)
        with s:
            for i in range(10):
                request("GET", "/dav", [("Authorization", basic(f"warm{i}"))])
            statuses = []

            def guess(i):
                statuses.append(request("GET", "/dav", [("Authorization", basic(f"par{i}"))]).status)

            start = time.monotonic()
            threads = [threading.Thread(target=guess, args=(i,)) for i in range(5)]
            for t in threads:
                t.start()
            quick = request("GET", "/")
            self.assertEqual(quick.status, 200)
            self.assertEqual(statuses, [], "the page was served only after a waiting failure")
            self.assertNotEqual(request("GET", "/dav", [("Authorization", GOOD)]).status, 401, "the password answers at once")
            for t in threads:
                t.join()
            self.assertEqual(statuses, [401] * 5)
            self.assertGreaterEqual(time.monotonic() - start, 4.5, "failures at once are answered one a second")


class PasswordOffTheCommandLine(unittest.TestCase):
    def cmdline(self, server):
        with open(f"/proc/{server.proc.pid}/cmdline", "rb") as f:
            return f.read()

    def test_dav_pass_is_hidden_from_the_process_list(self):
        for args in (["--dav-pass", "correct horse battery"], ["--dav-pass=correct horse battery"], ["--dav-pass", "exactly8"]):
            with self.subTest(args=args), Server("-c", "content", *args) as s:
                shown = self.cmdline(s)
                self.assertNotIn(b"correct", shown)
                self.assertNotIn(b"exactly8", shown)
                self.assertIn(b"********", shown)
                self.assertIn(b"\0-c\0content\0", shown)
                password = args[-1].split("=", 1)[-1]
                self.assertNotEqual(request("GET", "/dav", [("Authorization", basic(password))]).status, 401)

    def test_dav_pass_file(self):
        scratch = tempfile.mkdtemp(prefix="kovo-pw-")
        path = os.path.join(scratch, "pw")
        with open(path, "w") as f:
            f.write("from file\nsecond line\n")
        try:
            with Server("--dav-pass-file", path) as s:
                self.assertNotIn(b"from file", self.cmdline(s))
                self.assertIn(b"  Password: ********\n", s.stdout)
                self.assertNotEqual(request("GET", "/dav", [("Authorization", basic("from file"))]).status, 401)
                self.assertEqual(request("GET", "/dav", [("Authorization", basic("second line"))]).status, 401)
            home = os.path.join(scratch, "home")
            missing = run("--dav-pass-file", path + ".missing", env={"HOME": home})
            self.assertEqual(missing.returncode, 1)
            self.assertFalse(os.path.exists(home), "the file is read before anything is created")
            self.assertEqual(missing.stdout, b"")
            self.assertEqual(missing.stderr, f"Error: the password file {path}.missing: Os {{ code: 2, kind: NotFound, "
                                             f"message: \"No such file or directory\" }}\n".encode())
            both = run("--dav-pass", "x", "--dav-pass-file", path)
            self.assertEqual(both.returncode, 2)
            self.assertTrue(both.stderr.startswith(
                b"error: the argument '--dav-pass-file <PATH>' cannot be used with '--dav-pass <DAV_PASS>'\n"))
        finally:
            shutil.rmtree(scratch)


if __name__ == "__main__":
    unittest.main()
