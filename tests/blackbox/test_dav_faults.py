"""WebDAV writes that fail part-way: the file that was there survives, and nothing half-written appears."""
import os
import signal
import subprocess
import time
import unittest

from harness import Connection, ServerTest, request


def listing(path):
    return sorted(os.listdir(path))


class WriteFaults(ServerTest):
    def setUp(self):
        self.path = os.path.join(self.content, "keep.txt")
        with open(self.path, "wb") as f:
            f.write(b"old content\n")

    def old_content_intact(self, directory=None):
        with open(self.path, "rb") as f:
            self.assertEqual(f.read(), b"old content\n")
        self.assertEqual(listing(directory or self.content), ["keep.txt"])

    def test_put_cut_off_mid_body_keeps_old_file(self):
        with Connection() as c:
            c.send("PUT", "/dav/keep.txt", [("Content-Length", "100000")], b"x" * 5000)
            c.sock.shutdown(1)  # the client gives up half way
            try:
                res = c.read_response()
                self.assertGreaterEqual(res.status, 400)
            except ConnectionError:
                pass
        time.sleep(0.2)
        self.old_content_intact()

    def test_put_shorter_than_announced_answers_400_and_keeps_old_file(self):
        with Connection() as c:
            c.send("PUT", "/dav/keep.txt", [("Transfer-Encoding", "chunked"), ("X-Expected-Entity-Length", "10")])
            c.send_raw(b"3\r\nnew\r\n0\r\n\r\n")
            res = c.read_response()
            self.assertEqual(res.status, 400)
            self.assertEqual(res.header("connection"), "close")
        self.old_content_intact()

    def test_full_disk_answers_507_and_tears_nothing(self):
        small = os.path.join(self.content, "small")
        os.mkdir(small)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=512k", "tmpfs", small], check=True)
        try:
            with open(os.path.join(small, "keep.txt"), "wb") as f:
                f.write(b"old content\n")
            res = request("PUT", "/dav/small/keep.txt", body=b"y" * (2 << 20))
            self.assertEqual(res.status, 507)
            self.assertEqual(res.header("connection"), "close")
            with open(os.path.join(small, "keep.txt"), "rb") as f:
                self.assertEqual(f.read(), b"old content\n")
            self.assertEqual(listing(small), ["keep.txt"])
            self.assertEqual(request("PUT", "/dav/small/new.txt", body=b"fits").status, 201)
        finally:
            subprocess.run(["umount", "-l", small], check=True)
            os.rmdir(small)

    def test_read_only_tree_answers_403_and_keeps_the_connection(self):
        ro = os.path.join(self.content, "ro")
        os.mkdir(ro)
        subprocess.run(["mount", "--bind", ro, ro], check=True)
        subprocess.run(["mount", "-o", "remount,bind,ro", ro], check=True)
        try:
            with Connection() as c:
                res = c.request("PUT", "/dav/ro/new.txt", body=b"data")
                self.assertEqual(res.status, 403)
                self.assertIsNone(res.header("connection"))
                self.assertEqual(c.request("MKCOL", "/dav/ro/sub").status, 403)
                self.assertEqual(c.request("GET", "/dav/keep.txt").body, b"old content\n")
            self.assertEqual(listing(ro), [])
        finally:
            subprocess.run(["umount", "-l", ro], check=True)
            os.rmdir(ro)


class KilledMidPut(unittest.TestCase):
    def test_sigkill_during_large_put_keeps_old_file(self):
        from harness import Server
        for round_ in range(5):
            with Server("--dav-guest") as s:
                content = os.path.join(s.dir, "content")
                os.makedirs(content, exist_ok=True)
                path = os.path.join(content, "big.bin")
                old = bytes([round_]) * (1 << 20)
                with open(path, "wb") as f:
                    f.write(old)
                c = Connection()
                c.send("PUT", "/dav/big.bin", [("Content-Length", str(64 << 20))])
                chunk = b"n" * (1 << 20)
                for _ in range(8 + round_ * 4):
                    c.send_raw(chunk)
                s.proc.send_signal(signal.SIGKILL)
                s.proc.wait()
                c.close()
                with open(path, "rb") as f:
                    self.assertEqual(f.read(), old)
                self.assertEqual(listing(content), ["big.bin"])


if __name__ == "__main__":
    unittest.main()
