"""Downloads from the editor's API against the real server: a file with its name (/api/file?download), and
files and folders as one zip (/api/zip) that streams while it is made, with flat memory, and refusals."""
import io
import os
import socket
import time
import unittest
import urllib.parse
import zipfile

from harness import ServerTest, h2_request, request
from probes import SANITIZER, rss_kib

# The streamed tree: sparse files cost no disk, and the server reads them as it reads any file.
BIG_FILES = 8
BIG_FILE_SIZE = int(os.environ.get("KOVO_ZIP_TEST_MIB", "256")) << 20


def q(path):
    return urllib.parse.quote(path, safe="-_.!~*'()")


def zip_target(*paths):
    return "/api/zip?" + "&".join("path=" + q(p) for p in paths)


def rchar(pid):
    """Bytes the process has read through read calls (sendfile too) so far."""
    with open(f"/proc/{pid}/io") as f:
        for line in f:
            if line.startswith("rchar:"):
                return int(line.split()[1])
    raise RuntimeError("no rchar")


class DownloadTest(ServerTest):
    ARGS = ("--dav-guest", "--file-api")

    def setUp(self):
        self.empty_content()
        # A small tree with the names people use: spaces, accents, other scripts, an empty folder.
        self.tree = {
            "notes/plan.md": b"# Plan\n",
            "notes/a b/c d.md": b"spaces\n",
            "notes/ünïcødé/日本語.txt": "テキスト\n".encode(),
            "notes/pic.png": bytes(range(256)) * 1200,  # past the HTTP/2 window
            "other.md": b"other\n",
        }
        for name, data in self.tree.items():
            os.makedirs(os.path.dirname(self.path(name)), exist_ok=True)
            self.write(name, data)
        os.makedirs(self.path("notes/empty"))
        os.symlink("plan.md", self.path("notes/link.md"))  # links are left out, as the listing leaves them
        os.symlink("/etc", self.path("notes/etc"))

    def unzip(self, res):
        self.assertEqual(res.status, 200, res.body[:200])
        self.assertEqual(res.header("content-type"), "application/zip")
        archive = zipfile.ZipFile(io.BytesIO(res.body))
        self.assertIsNone(archive.testzip())
        return {i.filename: archive.read(i) for i in archive.infolist()}, archive


class FileDownload(DownloadTest):
    def test_a_file_downloads_with_its_name_type_and_bytes(self):
        # path, media type, disposition
        cases = [
            ("notes/pic.png", "image/png", "attachment; filename=\"pic.png\"; filename*=UTF-8''pic.png"),
            ("notes/ünïcødé/日本語.txt", "text/plain",
             "attachment; filename=\"___.txt\"; filename*=UTF-8''%E6%97%A5%E6%9C%AC%E8%AA%9E.txt"),
            ("notes/a b/c d.md", "text/markdown",
             "attachment; filename=\"c d.md\"; filename*=UTF-8''c%20d.md"),
        ]
        for path, media_type, disposition in cases:
            with self.subTest(path=path):
                res = request("GET", "/api/file?path=" + q(path) + "&download=1")
                self.assertEqual(res.status, 200)
                self.assertEqual(res.body, self.tree[path])
                self.assertEqual(res.header("content-type"), media_type)
                self.assertEqual(res.header("content-disposition"), disposition)
        # The editor's own load is unchanged: text, and no disposition.
        res = request("GET", "/api/file?path=" + q("notes/pic.png"))
        self.assertEqual(res.header("content-type"), "text/plain; charset=utf-8")
        self.assertIsNone(res.header("content-disposition"))

    def test_a_quote_or_backslash_in_the_name_cannot_end_the_quoted_form(self):
        self.write('say "hi"\\.md', b"x")
        res = request("GET", "/api/file?path=" + q('say "hi"\\.md') + "&download")
        self.assertEqual(res.header("content-disposition"),
                         "attachment; filename=\"say _hi__.md\"; filename*=UTF-8''say%20%22hi%22%5C.md")


class ZipContents(DownloadTest):
    def test_a_folder_holds_every_file_below_it_under_the_folders_name(self):
        files, archive = self.unzip(request("GET", zip_target("notes")))
        expected = {name: data for name, data in self.tree.items() if name.startswith("notes/")}
        self.assertEqual({n: d for n, d in files.items() if not n.endswith("/")}, expected)
        self.assertEqual(sorted(n for n in files if n.endswith("/")),
                         ["notes/", "notes/a b/", "notes/empty/", "notes/ünïcødé/"])
        # Names are marked UTF-8, so every unzip reads them as written.
        self.assertTrue(all(i.flag_bits & 0x800 for i in archive.infolist() if not i.filename.isascii()))

    def test_a_selection_is_stored_relative_to_the_first_ones_folder(self):
        # paths asked, names in the archive, download name
        cases = [
            (("notes/plan.md", "notes/a b"), ["a b/", "a b/c d.md", "plan.md"], "notes.zip"),
            (("notes/plan.md", "notes/ünïcødé/日本語.txt"), ["plan.md", "ünïcødé/日本語.txt"], "notes.zip"),
            (("notes", "notes/plan.md", "notes"), None, "notes.zip"),  # named twice or inside: stored once
            (("other.md",), ["other.md"], "other.md.zip"),
            (("",), None, "files.zip"),
        ]
        for paths, names, download in cases:
            with self.subTest(paths=paths):
                res = request("GET", zip_target(*paths))
                files, _ = self.unzip(res)
                if names is not None:
                    self.assertEqual(sorted(files), names)
                folder = os.path.dirname(paths[0])
                for name, data in files.items():
                    if not name.endswith("/"):
                        self.assertEqual(data, self.read(os.path.join(folder, name)))
                self.assertIn(f"filename*=UTF-8''{q(download)}", res.header("content-disposition"))
        files, _ = self.unzip(request("GET", zip_target("")))
        self.assertEqual({n for n in files if not n.endswith("/")}, set(self.tree))

    def test_refusals_come_before_any_byte_of_the_archive(self):
        os.mkfifo(self.path("notes/pipe"))
        # target, status, reason
        cases = [
            (zip_target("missing"), 404, b"Not found"),
            (zip_target("notes/link.md"), 404, b"Not found"),
            (zip_target("notes/pipe"), 409, b"Not a regular file"),
            (zip_target("../x"), 403, b"The path leaves the content directory"),
            (zip_target("notes", "notes/../../x"), 403, b"The path leaves the content directory"),
            (zip_target("notes/plan.md", "other.md"), 400, b"Every path must lie in the folder of the first one"),
            ("/api/zip?path=a%00b", 400, b"Invalid path"),
            ("/api/zip?path=a%0Ab", 400, b"Invalid path"),
            ("/api/zip?path=%FF", 400, b"Invalid path"),
        ]
        for target, status, reason in cases:
            with self.subTest(target=target):
                res = request("GET", target)
                self.assertEqual((res.status, res.body), (status, reason))
        # Over HTTP/2 too, where the pieces follow the flow-control window.
        files, _ = self.unzip(h2_request("GET", zip_target("notes")))
        self.assertEqual(files["notes/pic.png"], self.tree["notes/pic.png"])
        head = request("HEAD", zip_target("notes"))
        self.assertEqual((head.status, head.header("content-type"), head.body), (200, "application/zip", b""))


class ZipStreams(DownloadTest):
    def setUp(self):
        super().setUp()
        os.makedirs(self.path("big/deep"))
        for i in range(BIG_FILES):
            with open(self.path(f"big/{'deep/' if i % 2 else ''}part {i}.bin"), "wb") as f:
                f.truncate(BIG_FILE_SIZE)

    def test_the_archive_begins_before_the_folder_is_read_and_memory_stays_flat(self):
        pid = self.server.proc.pid
        total = BIG_FILES * BIG_FILE_SIZE
        with socket.create_connection(("127.0.0.1", 8080)) as sock:
            # A small receive buffer, so that a reader who stops holds the server back soon.
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 * 1024)
            sock.sendall(f"GET {zip_target('big')} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode())
            received = b""
            while b"\r\n\r\n" not in received or len(received) < 1 << 20:
                received += sock.recv(1 << 16)
            head = received.split(b"\r\n\r\n", 1)[0]
            self.assertIn(b"200 OK", head)
            self.assertIn(b"Transfer-Encoding: chunked", head)
            # The first megabyte is here; the client stops reading and the server must wait for it.
            read_before = rchar(pid)
            time.sleep(1)
            self.assertLess(rchar(pid) - read_before, total // 4)
            baseline = rss_kib(pid)
            peak = baseline
            count = len(received)
            tail = b""
            sock.settimeout(60)
            while True:
                piece = sock.recv(1 << 20)
                if not piece:
                    break
                count += len(piece)
                tail = (tail + piece)[-4096:]
                peak = max(peak, rss_kib(pid))
                if tail.endswith(b"\r\n0\r\n\r\n"):
                    break
        self.assertGreater(count, total)
        # The end of the central directory, then the closing chunk.
        self.assertIn(b"PK\x05\x06", tail)
        self.assertLess(peak - baseline, (256 if SANITIZER else 64) * 1024, "KiB grown while the archive streamed")


if __name__ == "__main__":
    unittest.main()
