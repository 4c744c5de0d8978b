"""MKCOL, DELETE, COPY, MOVE, LOCK and UNLOCK against the real server, over HTTP/1.1 and h2c."""
import os
import re
import subprocess
import unittest

from harness import ServerTest, h2_request, request

TOKEN = re.compile(r"<opaquetoken:[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}/I/E>")
LOCKINFO = (b'<?xml version="1.0"?><D:lockinfo xmlns:D="DAV:"><D:lockscope><D:exclusive/></D:lockscope>'
            b"<D:locktype><D:write/></D:locktype><D:owner>me</D:owner></D:lockinfo>")
PROTOCOLS = {"h1": request, "h2": lambda m, t, h=(), b=b"": h2_request(m, t, h, b or None)}


class NamespaceOps(ServerTest):
    def path(self, *parts):
        return os.path.join(self.content, *parts)

    def read(self, *parts):
        with open(self.path(*parts), "rb") as f:
            return f.read()

    def test_main_paths(self):
        for name, send in PROTOCOLS.items():
            with self.subTest(protocol=name):
                base = f"/dav/{name}"
                steps = [
                    ("MKCOL", base, [], b"", 201),
                    ("MKCOL", base, [], b"", 405),
                    ("MKCOL", f"{base}/none/x", [], b"", 409),
                    ("PUT", f"{base}/a.txt", [], b"alpha", 201),
                    ("COPY", f"{base}/a.txt", [("Destination", f"http://other.example:9{base}/b.txt")], b"", 201),
                    ("COPY", f"{base}/a.txt", [("Destination", f"{base}/b.txt")], b"", 204),
                    ("COPY", f"{base}/a.txt", [("Destination", f"{base}/b.txt"), ("Overwrite", "F")], b"", 412),
                    ("COPY", base, [("Destination", f"{base}/inside")], b"", 403),
                    ("MOVE", f"{base}/b.txt", [("Destination", f"{base}/c.txt"), ("Depth", "0")], b"", 400),
                    ("MOVE", f"{base}/b.txt", [("Destination", f"{base}/c.txt")], b"", 201),
                    ("UNLOCK", f"{base}/c.txt", [("Lock-Token", "<urn:never-issued>")], b"", 204),
                    ("DELETE", f"{base}/a.txt", [("Depth", "1")], b"", 400),
                ]
                for method, target, headers, body, status in steps:
                    res = send(method, target, headers, body)
                    self.assertEqual(res.status, status, (method, target, headers, res))
                self.assertEqual(self.read(name, "c.txt"), b"alpha")
                self.assertFalse(os.path.exists(self.path(name, "b.txt")))

                res = send("LOCK", f"{base}/new.txt", [("Timeout", "Second-3600")], LOCKINFO)
                self.assertEqual(res.status, 201)
                self.assertRegex(res.header("lock-token"), TOKEN)
                self.assertIn(b"<D:timeout>Second-120</D:timeout>", res.body)
                self.assertIn(b"<D:owner>me</D:owner>", res.body)
                self.assertEqual(self.read(name, "new.txt"), b"")

                self.assertEqual(send("DELETE", base).status, 204)
                self.assertFalse(os.path.exists(self.path(name)))

    def test_member_that_cannot_go_is_reported_and_kept(self):
        os.makedirs(self.path("d", "locked"))
        with open(self.path("d", "other.txt"), "wb") as f:
            f.write(b"gone")
        with open(self.path("d", "locked", "f.txt"), "wb") as f:
            f.write(b"stays")
        locked = self.path("d", "locked")
        subprocess.run(["mount", "--bind", locked, locked], check=True)
        try:
            subprocess.run(["mount", "-o", "remount,bind,ro", locked], check=True)
            res = request("DELETE", "/dav/d")
            self.assertEqual(res.status, 207)
            self.assertEqual(res.header("content-type"), "application/xml; charset=utf-8")
            self.assertEqual(res.body, b'<?xml version="1.0" encoding="utf-8"?>\n'
                                       b'<D:multistatus xmlns:D="DAV:">\n'
                                       b"  <D:response>\n"
                                       b"    <D:href>/dav/d/locked/f.txt</D:href>\n"
                                       b"    <D:status>HTTP/1.1 403 Forbidden</D:status>\n"
                                       b"  </D:response>\n"
                                       b"</D:multistatus>\n")
            self.assertFalse(os.path.exists(self.path("d", "other.txt")))
            self.assertEqual(self.read("d", "locked", "f.txt"), b"stays")
        finally:
            subprocess.run(["umount", locked], check=True)

    def test_move_to_another_file_system_fails_before_touching_the_destination(self):
        other = self.path("other")
        os.mkdir(other)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", other], check=True)
        try:
            os.makedirs(self.path("src"))
            os.makedirs(self.path("other", "dst"))
            for parts, data in ((("src", "new.txt"), b"new"), (("other", "dst", "old.txt"), b"old"),
                                (("file.txt",), b"file"), (("other", "old-file.txt"), b"old")):
                with open(self.path(*parts), "wb") as f:
                    f.write(data)
            for source, destination in (("/dav/src", "/dav/other/dst"), ("/dav/file.txt", "/dav/other/old-file.txt")):
                res = request("MOVE", source, [("Destination", destination)])
                self.assertEqual(res.status, 502, (source, res))
                self.assertEqual(res.header("connection"), "close")
            self.assertEqual(self.read("other", "dst", "old.txt"), b"old")
            self.assertEqual(self.read("other", "old-file.txt"), b"old")
            self.assertEqual(self.read("src", "new.txt"), b"new")
            self.assertEqual(self.read("file.txt"), b"file")
        finally:
            subprocess.run(["umount", other], check=True)


if __name__ == "__main__":
    unittest.main()
