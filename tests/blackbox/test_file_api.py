"""The editor's listing (/api/files) and file API (/api/file) against the real server started with
--file-api: refusals, HEAD, lost-update protection, path encodings, large listings and files, saves that
fail or race, and the switch off."""
import base64
import datetime
import hashlib
import json
import os
import shutil
import signal
import subprocess
import threading
import time
import unittest
import urllib.parse

from harness import Connection, Server, ServerTest, h2_request, request
from probes import SANITIZER, TEMP_PREFIX, disk_names, pattern, rss_kib

LIMIT = 64 << 20


def q(path):
    """The `path` query as the page writes it (encodeURIComponent)."""
    return urllib.parse.quote(path, safe="-_.!~*'()")


def files(path=None):
    return "/api/files" if path is None else "/api/files?path=" + q(path)


def file(path):
    return "/api/file?path=" + q(path)


class FileApiTest(ServerTest):
    ARGS = ("--dav-guest", "--file-api")

    def setUp(self):
        self.empty_content()
        os.mkdir(self.path("docs"))
        self.write("README.md", b"# Notes\n")
        self.write("docs/a.md", b"alpha\n")

    def etag(self, name):
        return request("HEAD", file(name)).header("etag")


class Refusals(FileApiTest):
    def test_every_refusal_has_its_status_text_and_closing(self):
        os.mkfifo(self.path("pipe"))
        # method, target, body, status, text, connection closed afterwards
        cases = [
            ("GET", files("missing"), b"", 404, b"Not found", False),
            ("GET", files("README.md"), b"", 400, b"Not a folder", False),
            ("GET", files(".."), b"", 403, b"The path leaves the content directory", False),
            ("GET", file("missing.md"), b"", 404, b"Not found", False),
            ("GET", file("missing/x.md"), b"", 404, b"Not found", False),
            ("GET", file("docs"), b"", 409, b"Is a folder", False),
            ("GET", file(""), b"", 409, b"Is a folder", False),
            ("GET", file("pipe"), b"", 409, b"Not a regular file", False),
            ("GET", file("README.md/x"), b"", 403, b"A part of the path is not a folder", False),
            ("GET", file("docs/../../x"), b"", 403, b"The path leaves the content directory", False),
            ("GET", "/api/file?path=a%00b", b"", 400, b"Invalid path", False),
            ("GET", "/api/file?path=a%0Ab", b"", 400, b"Invalid path", False),
            ("GET", "/api/file?path=%FF.md", b"", 400, b"Invalid path", False),
            ("POST", file("missing/x.md"), b"text", 409, b"The folder does not exist", True),
            ("POST", file("README.md/x.md"), b"text", 409, b"The folder does not exist", True),
            ("POST", file("docs"), b"text", 409, b"Is a folder", True),
            ("POST", file("pipe"), b"text", 409, b"Not a regular file", True),
            ("POST", file("../x.md"), b"text", 403, b"The path leaves the content directory", True),
            ("POST", "/api/file?path=a%00b", b"text", 400, b"Invalid path", True),
        ]
        for method, target, body, status, text, closes in cases:
            with self.subTest(method=method, target=target), Connection() as c:
                res = c.request(method, target, body=body)
                self.assertEqual((res.status, res.body), (status, text))
                self.assertEqual(res.header("content-type"), "text/plain; charset=utf-8")
                self.assertEqual(res.header("access-control-allow-origin"), "*")
                self.assertEqual(res.header("x-frame-options"), "ALLOWALL")
                self.assertEqual(res.header("connection") == "close", closes)
                self.assertEqual(c.is_closed(wait=0.5), closes)
        self.assertEqual(disk_names(self.content), ["README.md", "docs/", "docs/a.md", "pipe"])

    def test_other_methods_get_405_with_allow(self):
        for method, target, allow in [("PUT", file("a.md"), "GET,HEAD,POST"), ("DELETE", file("a.md"), "GET,HEAD,POST"),
                                      ("PROPFIND", file("a.md"), "GET,HEAD,POST"), ("POST", files(), "GET,HEAD"),
                                      ("PUT", files(), "GET,HEAD")]:
            with self.subTest(method=method, target=target):
                res = request(method, target)
                self.assertEqual((res.status, res.header("allow"), res.body), (405, allow, b""))
        res = request("OPTIONS", file("a.md"))  # the preflight, as everywhere
        self.assertEqual((res.status, res.header("access-control-allow-origin")), (200, "*"))
        self.assertFalse(os.path.exists(self.path("a.md")))

    def test_save_over_the_limit_writes_nothing(self):
        with Connection() as c:  # refused on the announced length, before any byte is read
            c.send("POST", file("README.md"), [("Content-Length", str(LIMIT + 1))])
            res = c.read_response()
            self.assertEqual((res.status, res.body, res.header("connection")), (413, b"The file is too large", "close"))
        with Connection(timeout=60) as c:  # chunked: refused once the body passes the limit
            c.send("POST", file("README.md"), [("Transfer-Encoding", "chunked")])
            piece = b"x" * (1 << 20)
            try:
                for _ in range(LIMIT // len(piece) + 1):
                    c.send_raw(b"%x\r\n%s\r\n" % (len(piece), piece))
                c.send_raw(b"0\r\n\r\n")
            except OSError:
                pass  # the server may close before the client has sent it all
            res = c.read_response()
            self.assertEqual((res.status, res.body), (413, b"The file is too large"))
        self.assertEqual(self.read("README.md"), b"# Notes\n")
        self.assertEqual(disk_names(self.content), ["README.md", "docs/", "docs/a.md"])
        data = pattern("limit", LIMIT)  # exactly the limit is saved
        self.assertEqual(request("POST", file("big.txt"), body=data).status, 201)
        self.assertEqual(hashlib.sha256(self.read("big.txt")).digest(), hashlib.sha256(data).digest())


class Access(unittest.TestCase):
    """The allow-list, then Basic authentication, as on /dav."""

    def test_allow_list_then_basic_auth(self):
        good = ("Authorization", "Basic " + base64.b64encode(b"admin:pw").decode())
        bad = ("Authorization", "Basic " + base64.b64encode(b"admin:no").decode())
        with Server("--file-api", "--dav-pass", "pw") as server:
            os.makedirs(os.path.join(server.dir, "content"), exist_ok=True)
            for target in (files(), file("x.md")):
                with self.subTest(target=target):
                    for headers in ((), (bad,)):
                        res = request("GET", target, headers)
                        self.assertEqual((res.status, res.body), (401, b"Unauthorized"))
                        self.assertEqual(res.header("www-authenticate"), 'Basic realm="WebDAV"')
            self.assertEqual(request("POST", file("x.md"), [bad], b"no").status, 401)
            self.assertEqual(request("POST", file("x.md"), [good], b"yes").status, 201)
            self.assertEqual(request("GET", file("x.md"), [good]).body, b"yes")
            self.assertEqual(json.loads(request("GET", files(), [good]).body)[0]["name"], "x.md")
        with Server("--file-api", "--dav-pass", "pw", "--allow", "::1") as server:
            for method, target in (("GET", files()), ("GET", file("x.md")), ("POST", file("x.md"))):
                res = request(method, target, [good], b"x" if method == "POST" else b"")
                self.assertEqual((res.status, res.body), (403, b"Access denied"))

    def test_switched_off_the_addresses_fall_to_the_fallback(self):
        with Server("--dav-guest") as server:
            os.makedirs(os.path.join(server.dir, "content"), exist_ok=True)
            with open(os.path.join(server.dir, "content", "x.md"), "wb") as f:
                f.write(b"kept")
            for method, target in (("GET", files()), ("GET", file("x.md")), ("POST", file("x.md"))):
                with self.subTest(method=method, target=target):
                    res = request(method, target, body=b"new" if method == "POST" else b"")
                    self.assertEqual((res.status, res.body), (404, b"Not found"))
            with open(os.path.join(server.dir, "content", "x.md"), "rb") as f:
                self.assertEqual(f.read(), b"kept")
            self.assertNotIn(b"/api/file", server.stdout)


class LoadAndSave(FileApiTest):
    def test_load_gives_the_bytes_and_validators_of_webdav(self):
        data = bytes(range(256)) * 3  # not text: still unchanged
        self.write("docs/bin.dat", data)
        res = request("GET", file("docs/bin.dat"))
        self.assertEqual((res.status, res.body), (200, data))
        self.assertEqual(res.header("content-type"), "text/plain; charset=utf-8")
        self.assertEqual(res.header("cache-control"), "no-store")
        dav = request("HEAD", "/dav/docs/bin.dat")
        self.assertEqual(res.header("etag"), dav.header("etag"))
        self.assertEqual(res.header("last-modified"), dav.header("last-modified"))
        head = request("HEAD", file("docs/bin.dat"))
        self.assertEqual(head.body, b"")
        self.assertEqual({k.lower(): v for k, v in head.headers}, {k.lower(): v for k, v in res.headers})
        self.write("empty.md", b"")
        res = request("GET", file("empty.md"))
        self.assertEqual((res.status, res.header("content-length"), res.body), (200, "0", b""))

    def test_save_creates_replaces_and_answers_the_new_validators(self):
        res = request("POST", file("docs/new.md"), [("Content-Type", "text/plain")], b"first\n")
        self.assertEqual((res.status, res.body), (201, b"Saved"))
        self.assertEqual(res.header("etag"), self.etag("docs/new.md"))
        self.assertIsNotNone(res.header("last-modified"))
        os.chmod(self.path("docs/new.md"), 0o640)
        res = request("POST", file("docs/new.md"), body=b"second\n")
        self.assertEqual((res.status, res.body), (200, b"Saved"))
        self.assertEqual(self.read("docs/new.md"), b"second\n")
        self.assertEqual(os.stat(self.path("docs/new.md")).st_mode & 0o777, 0o640)
        self.assertEqual(request("POST", file("docs/new.md")).status, 200)  # an empty text empties the file
        self.assertEqual(self.read("docs/new.md"), b"")

    def test_save_through_a_link_replaces_its_target(self):
        self.write("target.md", b"old")
        os.symlink("target.md", self.path("link.md"))
        self.assertEqual(request("GET", file("link.md")).body, b"old")
        self.assertEqual(request("POST", file("link.md"), body=b"new").status, 200)
        self.assertTrue(os.path.islink(self.path("link.md")))
        self.assertEqual(self.read("target.md"), b"new")

    def test_if_match_and_if_none_match_guard_lost_updates(self):
        # header, value (TAG: the file's current tag), file exists before, status
        cases = [
            ("If-Match", "TAG", True, 200),
            ("If-Match", '"other", TAG', True, 200),
            ("If-Match", '"other"', True, 412),
            ("If-Match", "W/TAG", True, 412),  # a weak tag never matches
            ("If-Match", "*", True, 200),
            ("If-Match", "*", False, 412),
            ("If-Match", '"other"', False, 412),
            ("If-None-Match", "*", False, 201),
            ("If-None-Match", "*", True, 412),
            ("If-None-Match", "TAG", True, 412),
            ("If-Match", "no quotes", True, 200),  # unparsable: as if absent
        ]
        for name, value, exists, status in cases:
            with self.subTest(header=name, value=value, exists=exists):
                self.write("README.md", b"# Notes\n")
                value = value.replace("TAG", self.etag("README.md"))
                if not exists:
                    os.unlink(self.path("README.md"))
                res = request("POST", file("README.md"), [(name, value)], b"mine")
                self.assertEqual(res.status, status)
                if status != 412:
                    self.assertEqual(self.read("README.md"), b"mine")
                    continue
                self.assertEqual(res.body, b"The file was changed since it was opened")
                self.assertEqual(res.header("connection"), "close")
                if exists:
                    self.assertEqual(res.header("etag"), self.etag("README.md"))
                    self.assertEqual(self.read("README.md"), b"# Notes\n")
                else:
                    self.assertIsNone(res.header("etag"))
                    self.assertFalse(os.path.exists(self.path("README.md")))

    def test_names_round_trip_through_every_encoding(self):
        names = ["with space.md", "ünïcødé €.md", "100%.md", "%41.md", "#hash.md", "a+b.md", "a&b=c.md",
                 "'quote\".md", "back\\slash.md", "日本語.txt", "emoji 😀.md"]
        for name in names:
            with self.subTest(name=name):
                data = ("text of " + name).encode()
                self.assertEqual(request("POST", file("docs/" + name), body=data).status, 201)
                self.assertEqual(self.read("docs/" + name), data)
                self.assertEqual(request("GET", file("docs/" + name)).body, data)
        listed = {e["name"]: e for e in json.loads(request("GET", files("docs")).body)}
        for name in names:
            self.assertEqual(listed[name]["path"], "docs/" + name)
        # Both forms the page might write for a space, and a raw "+", decode as URLSearchParams does.
        self.assertEqual(request("GET", "/api/file?path=docs%2Fwith+space.md").status, 200)
        self.assertEqual(request("GET", "/api/file?path=docs/with%20space.md").status, 200)
        self.assertEqual(request("GET", "/api/file?path=docs%2Fa%2Bb.md").status, 200)
        self.assertEqual(request("GET", "/api/file?path=/docs/a.md/").body, b"alpha\n")

    def test_a_link_out_of_the_tree_serves_its_target_as_webdav_does(self):
        outside = os.path.join(self.server.dir, "outside.txt")
        with open(outside, "wb") as f:
            f.write(b"outside")
        os.symlink(outside, self.path("out.md"))
        self.assertEqual(request("GET", file("out.md")).body, b"outside")

    def test_over_h2c(self):
        res = h2_request("POST", file("h2.md"), body=b"over h2")
        self.assertEqual((res.status, res.body), (201, b"Saved"))
        res = h2_request("GET", file("h2.md"))
        self.assertEqual((res.status, res.body), (200, b"over h2"))
        res = h2_request("GET", files())
        self.assertIn("h2.md", [e["name"] for e in json.loads(res.body)])
        # A listing larger than the stream's window, from the disk and then kept, sent in many frames.
        for i in range(1500):
            self.write(f"docs/{i:04d}-{'n' * 40}.md", b"")
        whole = request("GET", files("docs")).body
        self.assertGreater(len(whole), 1 << 17)
        for _ in range(3):
            self.assertEqual(h2_request("GET", files("docs")).body, whole)


class Listing(FileApiTest):
    def test_members_order_and_fields(self):
        for d in ("Zeta", "beta", ".hidden-dir"):
            os.mkdir(self.path(d))
        for name, size in (("b.md", 3), ("A.md", 10), ("a.md", 0), (".env", 1), ("é.md", 2), ("Z.md", 1)):
            self.write(name, b"x" * size)
        os.symlink("b.md", self.path("link.md"))          # links are left out, as PROPFIND leaves them out
        os.symlink("docs", self.path("link-dir"))
        self.write(TEMP_PREFIX + "123", b"half")        # a save's temporary name
        self.write(b"bad\xff.md".decode("utf-8", "surrogateescape"), b"x")  # the page could not send it back
        self.write("tab\there.md", b"x")                 # nor a control byte
        os.mkfifo(self.path("pipe"))
        res = request("GET", files())
        self.assertEqual(res.status, 200)
        self.assertEqual(res.header("content-type"), "application/json")
        self.assertEqual(res.header("cache-control"), "no-store")
        entries = json.loads(res.body)
        self.assertEqual([e["name"] for e in entries],
                         [".hidden-dir", "Zeta", "beta", "docs", ".env", "A.md", "README.md", "Z.md", "a.md",
                          "b.md", "pipe", "é.md"])
        by_name = {e["name"]: e for e in entries}
        mtime = lambda name: datetime.datetime.fromtimestamp(int(os.stat(self.path(name)).st_mtime),
                                                              datetime.timezone.utc).isoformat()
        self.assertEqual(by_name["docs"], {"name": "docs", "path": "docs", "is_dir": True, "size": None,
                                           "mtime": mtime("docs")})
        self.assertEqual(by_name["A.md"]["size"], 10)
        self.assertEqual(by_name["a.md"]["size"], 0)
        head = request("HEAD", files())
        self.assertEqual((head.status, head.header("content-length")), (200, str(len(res.body))))
        self.assertEqual(json.loads(request("GET", files("")).body), entries)
        self.assertEqual(json.loads(request("GET", "/api/files?path=/").body), entries)
        os.utime(self.path("A.md"), (0, 1767225600.75))  # seconds, UTC
        self.assertEqual(json.loads(request("GET", files()).body)[5]["mtime"], "2026-01-01T00:00:00+00:00")

    def test_sub_folder_paths_and_the_empty_folder(self):
        os.makedirs(self.path("docs/notes/deep"))
        self.write("docs/notes/plan.md", b"p")
        for asked in ("docs/notes", "/docs/notes/", "docs/./x/../notes"):
            with self.subTest(asked=asked):
                self.assertEqual([{k: v for k, v in e.items() if k != "mtime"}
                                  for e in json.loads(request("GET", files(asked)).body)], [
                    {"name": "deep", "path": "docs/notes/deep", "is_dir": True, "size": None},
                    {"name": "plan.md", "path": "docs/notes/plan.md", "is_dir": False, "size": 1},
                ])
        self.assertEqual(request("GET", files("docs/notes/deep")).body, b"[]")

    def test_a_listing_asked_again_shows_every_change_at_once(self):
        def listed():
            # Read from the disk, then from the listing the storage kept, then the JSON kept beside it:
            # the same bytes each time, and HEAD announces their length.
            bodies = {request("GET", files("docs/")).body for _ in range(4)}
            self.assertEqual(len(bodies), 1)
            body = bodies.pop()
            self.assertEqual(request("HEAD", files("docs")).header("content-length"), str(len(body)))
            return {e["path"]: e["size"] for e in json.loads(body)}
        # what changes, by whom, and the listing afterwards
        changes = [
            ("nothing", lambda: None, {"docs/a.md": 6}),
            ("saved through the API", lambda: request("POST", file("docs/a.md"), body=b"longer\ntext\n"),
             {"docs/a.md": 12}),
            ("written by another process", lambda: self.write("docs/a.md", b"x" * 30), {"docs/a.md": 30}),
            ("created by another process", lambda: self.write("docs/b.md", b"b"), {"docs/a.md": 30, "docs/b.md": 1}),
            ("a folder made", lambda: os.mkdir(self.path("docs/sub")),
             {"docs/sub": None, "docs/a.md": 30, "docs/b.md": 1}),
            ("renamed", lambda: os.rename(self.path("docs/b.md"), self.path("docs/c.md")),
             {"docs/sub": None, "docs/a.md": 30, "docs/c.md": 1}),
            ("removed over WebDAV", lambda: request("DELETE", "/dav/docs/c.md"), {"docs/sub": None, "docs/a.md": 30}),
            ("grown past 4 GiB (sparse)", lambda: os.truncate(self.path("docs/a.md"), (5 << 30) + 129),
             {"docs/sub": None, "docs/a.md": (5 << 30) + 129}),
        ]
        for change, make, expected in changes:
            with self.subTest(change=change):
                make()
                self.assertEqual(listed(), expected)

    def test_names_needing_json_escapes(self):
        name = 'quo"te\\back<slash>.md'
        self.write(name, b"x")
        entries = json.loads(request("GET", files()).body)
        self.assertIn(name, [e["name"] for e in entries])


class LargeListing(ServerTest):
    ARGS = ("--dav-guest", "--file-api")
    COUNT = 100_000

    def test_100000_entries_stream_with_bounded_memory(self):
        folder = os.path.join(self.content, "many")
        os.mkdir(folder)
        long = "x" * 40  # names as long as real ones, so the answer (about 12 MB) outweighs what is held
        for i in range(self.COUNT):
            os.close(os.open(os.path.join(folder, f"{long}-{i:06d}.md"), os.O_CREAT | os.O_WRONLY, 0o600))
        os.mkdir(os.path.join(folder, "zz-folder"))
        pid = self.server.proc.pid
        request("GET", files("docs-missing"))  # warm up the connection path
        before = rss_kib(pid, "VmHWM")
        with Connection(timeout=60) as c:
            res = c.request("GET", files("many"))
        self.assertEqual(res.status, 200)
        entries = json.loads(res.body)
        self.assertEqual(len(entries), self.COUNT + 1)
        self.assertEqual(entries[0]["name"], "zz-folder")
        names = [e["name"] for e in entries[1:]]
        self.assertEqual(names, sorted(names))
        self.assertEqual(entries[1]["path"], f"many/{long}-000000.md")
        growth = rss_kib(pid, "VmHWM") - before
        if not SANITIZER:  # shadow memory and quarantines make RSS meaningless there
            # The names alone take about 7 MB; the JSON is never held whole.
            self.assertLess(growth, len(res.body) // 1024, f"peak RSS grew by {growth} KiB for {len(res.body)} bytes")


class LargeFiles(FileApiTest):
    def test_100_mib_file_loads_by_sendfile(self):
        data = pattern("big", 100 << 20)
        self.write("big.bin", data)
        trace = os.path.join(self.server.dir, "trace")
        tracer = None
        if shutil.which("strace"):
            tracer = subprocess.Popen(["strace", "-f", "-qq", "-e", "trace=sendfile", "-o", trace,
                                       "-p", str(self.server.proc.pid)], stderr=subprocess.DEVNULL)
            time.sleep(1.0)  # attached to every thread
        try:
            with Connection(timeout=60) as c:
                res = c.request("GET", file("big.bin"))
        finally:
            if tracer:
                tracer.send_signal(signal.SIGINT)
                tracer.wait()
        self.assertEqual((res.status, res.header("content-length")), (200, str(len(data))))
        self.assertEqual(hashlib.sha256(res.body).digest(), hashlib.sha256(data).digest())
        if tracer:
            with open(trace) as f:
                self.assertIn("sendfile(", f.read())

    def test_a_save_cut_off_halfway_leaves_the_old_file(self):
        self.write("keep.md", b"old content\n")
        with Connection() as c:
            c.send("POST", file("keep.md"), [("Content-Length", str(8 << 20))], pattern("half", 4 << 20))
            c.sock.shutdown(1)
            try:
                res = c.read_response()
                self.assertGreaterEqual(res.status, 400)
            except ConnectionError:
                pass
        time.sleep(0.3)
        self.assertEqual(self.read("keep.md"), b"old content\n")
        self.assertEqual(disk_names(self.content), ["README.md", "docs/", "docs/a.md", "keep.md"])

    def test_two_concurrent_saves_leave_one_whole_body(self):
        bodies = [pattern("first", 24 << 20), pattern("second", 24 << 20)]
        statuses = []

        def save(body):
            with Connection(timeout=60) as c:
                c.send("POST", file("race.md"), [("Content-Length", str(len(body)))])
                view = memoryview(body)
                for at in range(0, len(view), 1 << 20):
                    c.send_raw(view[at:at + (1 << 20)])
                    time.sleep(0.001)
                statuses.append(c.read_response().status)

        threads = [threading.Thread(target=save, args=(b,)) for b in bodies]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(len(statuses), 2)
        self.assertTrue(set(statuses) <= {200, 201}, statuses)
        self.assertIn(hashlib.sha256(self.read("race.md")).digest(), [hashlib.sha256(b).digest() for b in bodies])
        self.assertEqual(disk_names(self.content), ["README.md", "docs/", "docs/a.md", "race.md"])

    def test_full_and_read_only_disks_refuse_and_keep_the_old_file(self):
        small = self.path("small")
        os.mkdir(small)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=512k", "tmpfs", small], check=True)
        try:
            with open(os.path.join(small, "keep.md"), "wb") as f:
                f.write(b"old content\n")
            res = request("POST", file("small/keep.md"), body=b"y" * (2 << 20))
            self.assertEqual((res.status, res.body, res.header("connection")), (507, b"Not enough space", "close"))
            subprocess.run(["mount", "-o", "remount,ro", small], check=True)
            res = request("POST", file("small/keep.md"), body=b"fits")
            self.assertEqual((res.status, res.body), (403, b"The file system is read-only"))
            with open(os.path.join(small, "keep.md"), "rb") as f:
                self.assertEqual(f.read(), b"old content\n")
            self.assertEqual(os.listdir(small), ["keep.md"])
        finally:
            subprocess.run(["umount", small], check=True)


if __name__ == "__main__":
    unittest.main()
