"""What GET and PROPFIND answer after another process changed the content directory behind the server's
back: the very next request sees it; a change no watch can see (a write through a hard link elsewhere)
within two seconds, and at once in a tree with a network-style file system mounted in it."""
import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest

from harness import Server, ServerTest, h2_request, request

PROPS = (b'<?xml version="1.0" encoding="utf-8"?><D:propfind xmlns:D="DAV:"><D:prop><D:getetag/>'
         b'<D:getcontentlength/></D:prop></D:propfind>')


def disk_tag(path):
    st = os.stat(path)
    micros = st.st_mtime_ns // 1000
    return f"{st.st_ino:x}-{st.st_size:x}-{micros:x}"


def listed(directory):
    """name -> (etag, length) from a Depth 1 PROPFIND of /dav/<directory>/."""
    res = request("PROPFIND", f"/dav/{directory}/", [("Depth", "1"), ("Content-Type", "application/xml")], PROPS)
    out = {}
    for block in re.findall(rb"<D:response>(.*?)</D:response>", res.body, re.S):
        href = re.search(rb"<D:href>([^<]*)</D:href>", block).group(1).decode()
        tag = re.search(rb"<D:getetag>([^<]*)</D:getetag>", block)
        length = re.search(rb"<D:getcontentlength>([^<]*)</D:getcontentlength>", block)
        out[href.rstrip("/").rsplit("/", 1)[-1]] = (tag and tag.group(1).decode(), length and length.group(1).decode())
    return out


class CachedTree(ServerTest):
    """The content directory exists before the server starts, so its tree is judged local and cached."""

    MOUNT = None  # a file system type to mount in the tree before the server starts

    @classmethod
    def setUpClass(cls):
        cls.home = tempfile.mkdtemp(prefix="kovo-cache-")
        cls.content = os.path.join(cls.home, "content")
        os.makedirs(os.path.join(cls.content, "d"))
        if cls.MOUNT:
            os.makedirs(os.path.join(cls.content, "mnt"))
            subprocess.run(["mount", "-t", cls.MOUNT, "none", os.path.join(cls.content, "mnt")], check=True)
        cls.server = Server("--dav-guest", "-c", cls.content, cwd=cls.home)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        if cls.MOUNT:
            subprocess.run(["umount", "-l", os.path.join(cls.content, "mnt")], check=True)
        shutil.rmtree(cls.home, ignore_errors=True)

    def warm(self, name):
        for _ in range(2):
            request("GET", f"/dav/{name}")
            h2_request("GET", f"/dav/{name}")
            listed(os.path.dirname(name))

    def append_through_a_hard_link_elsewhere(self, name):
        """Writes to `name`, once served, through a name outside the tree: no watch sees it."""
        self.write(name, b"before")
        elsewhere = os.path.join(self.home, "elsewhere")
        os.link(self.path(name), elsewhere)
        self.warm(name)
        with open(elsewhere, "ab") as f:
            f.write(b" and after")

    def assert_as_on_disk(self, name):
        """GET over both protocols and the listing of its directory say what the disk says."""
        exists = os.path.exists(self.path(name))
        for get in (request, h2_request):
            res = get("GET", f"/dav/{name}")
            if not exists:
                self.assertEqual(res.status, 404)
                continue
            with open(self.path(name), "rb") as f:
                body = f.read()
            self.assertEqual((res.status, res.header("etag"), res.body), (200, f'"{disk_tag(self.path(name))}"', body))
            self.assertEqual(res.header("content-length"), str(len(body)))
        entry = listed(os.path.dirname(name)).get(os.path.basename(name))
        expected = (disk_tag(self.path(name)), str(os.path.getsize(self.path(name)))) if exists else None
        self.assertEqual(entry, expected)


class Cache(CachedTree):
    def test_changes_by_another_process_are_seen_by_the_next_request(self):
        def rename_over():
            self.write("d/other", b"replaced whole")
            os.rename(self.path("d/other"), self.path("d/a.txt"))
        cases = [
            ("rewritten", lambda: self.write("d/a.txt", b"a longer text than before"), ["d/a.txt"]),
            ("truncated", lambda: os.truncate(self.path("d/a.txt"), 2), ["d/a.txt"]),
            ("replaced by a rename", rename_over, ["d/a.txt"]),
            ("times changed", lambda: os.utime(self.path("d/a.txt"), (1, 1)), ["d/a.txt"]),
            ("removed", lambda: os.unlink(self.path("d/a.txt")), ["d/a.txt"]),
            ("renamed", lambda: os.rename(self.path("d/a.txt"), self.path("d/b.txt")), ["d/a.txt", "d/b.txt"]),
            ("created", lambda: self.write("d/b.txt", b"new"), ["d/b.txt"]),
        ]
        for name, change, names in cases:
            with self.subTest(name):
                for leftover in ("d/a.txt", "d/b.txt"):
                    if os.path.exists(self.path(leftover)):
                        os.unlink(self.path(leftover))
                self.write("d/a.txt", b"before")
                for n in names:
                    self.warm(n)
                change()
                for n in names:
                    self.assert_as_on_disk(n)

    def test_listing_from_the_cache_is_the_listing_from_the_disk(self):
        os.makedirs(self.path("many/sub"), exist_ok=True)
        for i in range(50):
            self.write(f"many/f{i}.md", b"x" * i)
        bodies = [PROPS, b'<?xml version="1.0"?><D:propfind xmlns:D="DAV:"><D:allprop/></D:propfind>', b""]
        asked = [(body, [("Depth", "1"), ("User-Agent", agent)])
                 for body in bodies for agent in ("curl", "Microsoft-WebDAV-MiniRedir")]
        from_disk = []
        stamp = os.stat(self.path("many")).st_mtime_ns
        for body, headers in asked:
            os.utime(self.path("many"), ns=(stamp, stamp))  # a change to see, none to show: from the disk
            from_disk.append(request("PROPFIND", "/dav/many/", headers, body))
        self.assertEqual(from_disk[0].body.count(b"<D:response>"), 52)
        # Unchanged since: from the kept listing, then from the text kept with it for each question.
        for _ in range(3):
            for (body, headers), expected in zip(asked, from_disk):
                with self.subTest(body=body[:60], headers=headers):
                    res = request("PROPFIND", "/dav/many/", headers, body)
                    self.assertEqual((res.status, res.body), (207, expected.body))

    def test_listing_brought_up_to_date_member_by_member_is_the_listing_from_the_disk(self):
        """Members changed by another process are described again one by one; once the kept listing
        expired the same directory is read from the disk, and both say the same, response by response."""
        os.makedirs(self.path("few"), exist_ok=True)
        for i in range(40):
            self.write(f"few/f{i}.md", b"x" * i)
        bodies = [PROPS, b'<?xml version="1.0"?><D:propfind xmlns:D="DAV:"><D:allprop/></D:propfind>']
        ask = lambda body: request("PROPFIND", "/dav/few/", [("Depth", "1")], body)
        for body in bodies:
            for _ in range(2):
                ask(body)  # kept, then described and kept per entry
        os.utime(self.path("few/f3.md"), (5, 5))
        self.write("few/f7.md", b"rewritten")
        os.unlink(self.path("few/f9.md"))
        self.write("few/new.md", b"created")
        os.rename(self.path("few/f11.md"), self.path("few/moved.md"))
        updated = [ask(body) for body in bodies]
        time.sleep(2.2)
        from_disk = [ask(body) for body in bodies]

        def responses(res):
            self.assertEqual(res.status, 207)
            return sorted(re.findall(rb"<D:response>.*?</D:response>", res.body, re.S))
        for kept, read in zip(updated, from_disk):
            self.assertEqual(responses(kept), responses(read))
            self.assertEqual(len(responses(kept)), 41)

    def test_write_through_a_hard_link_elsewhere_is_seen_after_two_seconds(self):
        self.append_through_a_hard_link_elsewhere("d/linked.txt")
        # What the server kept, it kept before the change: past the 2 s expiry from the change it is expired,
        # however slowly the machine runs.
        time.sleep(2.2)
        self.assertEqual(listed("d").get("linked.txt"), (disk_tag(self.path("d/linked.txt")), "16"))
        self.assert_as_on_disk("d/linked.txt")


class NetworkStyleTree(CachedTree):
    """A file system no watch can be trusted on, mounted in the tree: nothing is cached."""

    MOUNT = "mqueue"

    def test_write_through_a_hard_link_is_seen_at_once(self):
        self.append_through_a_hard_link_elsewhere("d/linked.txt")
        self.assert_as_on_disk("d/linked.txt")


if __name__ == "__main__":
    unittest.main()
