"""The WebDAV requests the file browser's verbs send, against the real server: bad names and places are
refused, and a taken name is answered 412 (which the page turns into Replace / Keep both) without touching
what is there; a refused request leaves the tree as it was."""
import os
import unittest

from harness import ServerTest, request
from probes import disk_names

HOST = "http://127.0.0.1:8080"


class VerbRefusals(ServerTest):
    ARGS = ("--dav-guest", "--file-api")

    def setUp(self):
        self.empty_content()
        os.makedirs(self.path("notes/inner"))
        self.write("notes/a.md", b"alpha\n")
        self.write("notes/b.md", b"beta\n")

    def test_bad_names_places_and_taken_names_change_nothing(self):
        move = lambda dest, overwrite="F": (("Destination", dest), ("Overwrite", overwrite))
        # method, target, headers, status (None: any refusal; a path above the root leaves the endpoint)
        cases = [
            ("MKCOL", "/dav/a%00b", (), 400),
            ("MKCOL", "/dav/..", (), None),
            ("MKCOL", "/dav/notes/../../x", (), None),
            ("MKCOL", "/dav/notes", (), 405),                                  # taken
            ("MKCOL", "/dav/missing/x", (), 409),                              # no parent
            ("PUT", "/dav/../x.md", (), None),
            ("PUT", "/dav/x%00.md", (), 400),
            ("PUT", "/dav/notes/a.md", (("If-None-Match", "*"),), 412),        # an upload onto a taken name
            ("MOVE", "/dav/notes/a.md", move(HOST + "/dav/notes/b.md"), 412),  # a rename onto a taken name
            ("COPY", "/dav/notes/a.md", move(HOST + "/dav/notes/b.md"), 412),
            ("MOVE", "/dav/notes/a.md", move(HOST + "/dav/../x.md"), None),
            ("MOVE", "/dav/notes/a.md", move(HOST + "/dav/x%00.md"), 400),
            ("MOVE", "/dav/notes", move(HOST + "/dav/notes/inner/notes"), 403),  # a folder into itself
            ("MOVE", "/dav/notes/missing.md", move(HOST + "/dav/x.md"), 404),
            ("DELETE", "/dav/notes/missing.md", (), 404),
        ]
        before = disk_names(self.content)
        for method, target, headers, status in cases:
            with self.subTest(method=method, target=target, headers=headers):
                res = request(method, target, headers=headers, body=b"new bytes" if method == "PUT" else b"")
                if status is None:
                    self.assertGreaterEqual(res.status, 400)
                else:
                    self.assertEqual(res.status, status)
                self.assertEqual(disk_names(self.content), before)
                self.assertEqual(self.read("notes/a.md"), b"alpha\n")
                self.assertEqual(self.read("notes/b.md"), b"beta\n")


if __name__ == "__main__":
    unittest.main()
