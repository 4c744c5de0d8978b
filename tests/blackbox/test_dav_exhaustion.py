"""Running out of disk space and of file descriptors: the failing request gets a clean error, nothing that
was there is damaged, nothing half-made appears, and the server works again once room is back."""
import os
import resource
import socket
import subprocess
import time
import unittest

from harness import HOST, PORT, Connection, ServerTest, request
from probes import SANITIZER, TEMP_PREFIX, disk_names, open_fds, pattern, wait_for

PROPPATCH_DEAD = (b'<?xml version="1.0"?><D:propertyupdate xmlns:D="DAV:"><D:set><D:prop>'
                  b'<x:colour xmlns:x="urn:x">blue</x:colour></D:prop></D:set></D:propertyupdate>')
PROPPATCH_LIVE = (b'<?xml version="1.0"?><D:propertyupdate xmlns:D="DAV:"><D:set><D:prop>'
                  b'<D:getlastmodified>Mon, 21 Dec 2026 01:16:20 GMT</D:getlastmodified></D:prop></D:set>'
                  b'</D:propertyupdate>')


def free_bytes(path):
    st = os.statvfs(path)
    return st.f_bavail * st.f_frsize


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def read(path):
    with open(path, "rb") as f:
        return f.read()


class FullDisk(ServerTest):
    """A 4 MiB file system below the content directory, filled up to `room` bytes."""

    def setUp(self):
        self.small = os.path.join(self.content, "small")
        os.mkdir(self.small)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=4m", "tmpfs", self.small], check=True)
        self.files = {"dst.bin": pattern("dst", 100_000), "big.bin": pattern("big", 600_000),
                      "tree/a.bin": pattern("a", 50_000), "tree/b.bin": pattern("b", 500_000)}
        for name, data in self.files.items():
            write(os.path.join(self.small, name), data)

    def tearDown(self):
        subprocess.run(["umount", "-l", self.small], check=True)
        os.rmdir(self.small)

    def fill(self, room):
        write(os.path.join(self.small, "filler"), b"\0" * max(0, free_bytes(self.small) - room))

    def assert_untouched(self, *new_names):
        for name, data in self.files.items():
            self.assertEqual(read(os.path.join(self.small, name)), data, name)
        names = [n for n in disk_names(self.small) if n not in ("tree/", "filler")]
        self.assertEqual(sorted(names), sorted([*self.files, *new_names]))

    def test_writes_that_do_not_fit_answer_507_and_leave_no_part(self):
        self.fill(300_000)
        cases = [  # (method, path, headers, body)
            ("PUT", "/dav/small/dst.bin", [], pattern("new", 400_000)),
            ("PUT", "/dav/small/fresh.bin", [], pattern("new", 400_000)),
            ("COPY", "/dav/small/big.bin", [("Destination", "/dav/small/dst.bin")], b""),
            ("COPY", "/dav/small/big.bin", [("Destination", "/dav/small/copy.bin")], b""),
        ]
        for method, path, headers, body in cases:
            with self.subTest(method=method, path=path):
                res = request(method, path, headers, body)
                self.assertEqual(res.status, 507)
                self.assertEqual(res.header("connection"), "close")
                self.assert_untouched()

    def test_directory_copy_reports_the_member_that_did_not_fit(self):
        self.fill(300_000)
        res = request("COPY", "/dav/small/tree/", [("Destination", "/dav/small/tree2/")])
        self.assertEqual(res.status, 207)
        self.assertIn(b"<D:href>/dav/small/tree2/b.bin</D:href>", res.body)
        self.assertIn(b"HTTP/1.1 507 Insufficient Storage", res.body)
        self.assertEqual(read(os.path.join(self.small, "tree2/a.bin")), self.files["tree/a.bin"])
        self.assert_untouched("tree2/", "tree2/a.bin")

    def test_proppatch_answers_as_on_a_roomy_disk(self):
        roomy = [request("PROPPATCH", "/dav/small/dst.bin", body=b) for b in (PROPPATCH_DEAD, PROPPATCH_LIVE)]
        self.fill(0)
        for body, before in zip((PROPPATCH_DEAD, PROPPATCH_LIVE), roomy):
            res = request("PROPPATCH", "/dav/small/dst.bin", body=body)
            self.assertEqual((res.status, res.body), (before.status, before.body))
        self.assert_untouched()

    def test_writes_succeed_again_once_room_is_back(self):
        self.fill(0)
        self.assertEqual(request("PUT", "/dav/small/dst.bin", body=pattern("new", 200_000)).status, 507)
        os.remove(os.path.join(self.small, "filler"))
        self.assertEqual(request("PUT", "/dav/small/dst.bin", body=pattern("new", 200_000)).status, 204)
        self.assertEqual(read(os.path.join(self.small, "dst.bin")), pattern("new", 200_000))
        self.files["dst.bin"] = pattern("new", 200_000)
        self.assert_untouched()
        self.assertFalse([n for n in os.listdir(self.small) if n.startswith(TEMP_PREFIX)])


# UBSan checks a vtable pointer by probing memory through a pipe; with no descriptor left it reports a
# false "invalid vptr" (and cannot open its log file), so this runs only without that sanitizer.
@unittest.skipIf(SANITIZER == "address", "the UBSan runtime itself needs descriptors")
class OutOfDescriptors(ServerTest):
    def setUp(self):
        self.path = os.path.join(self.content, "keep.txt")
        write(self.path, b"old content\n")
        self.pid = self.server.proc.pid
        self.idle = self.warm_idle_count()
        # 64 where the idle server leaves room under it, else just above what it holds idle.
        self.limit = max(64, self.idle + 16)
        self.limits = resource.prlimit(self.pid, resource.RLIMIT_NOFILE)
        resource.prlimit(self.pid, resource.RLIMIT_NOFILE, (self.limit, self.limits[1]))

    def tearDown(self):
        resource.prlimit(self.pid, resource.RLIMIT_NOFILE, self.limits)

    def warm_idle_count(self):
        """Descriptors held idle once every event loop thread has served a connection (each then keeps
        its own poller and wake-up descriptors)."""
        conns = [Connection() for _ in range(2 * (os.cpu_count() or 1))]
        for c in conns:
            c.request("GET", "/dav/keep.txt")
            c.close()
        time.sleep(3)  # the server closes its side, and the file it kept open for GETs once that expires
        return open_fds(self.pid)

    def exhaust(self):
        """Connections until the server holds every descriptor it may; the last ones it refuses with 503."""
        held = [socket.create_connection((HOST, PORT), timeout=5) for _ in range(self.limit + 16)]
        self.assertTrue(wait_for(lambda: open_fds(self.pid) >= self.limit, timeout=5),
                        f"descriptors: {open_fds(self.pid)} held, {self.limit} allowed, {self.idle} when idle")
        return held

    def test_keeps_accepting_once_descriptors_free_up(self):
        held = self.exhaust()
        waiting = held.pop()
        # Past the limit a client is told at once, not left in the backlog.
        waiting.settimeout(10)
        self.assertTrue(waiting.recv(4096).startswith(b"HTTP/1.1 503 "), "a connection past the limit got no answer")
        waiting.close()
        # A request that needs a descriptor of its own fails cleanly and writes nothing.
        held[0].sendall(b"PUT /dav/keep.txt HTTP/1.1\r\nHost: localhost\r\nContent-Length: 3\r\n\r\nnew")
        answer = held[0].recv(4096)
        self.assertTrue(answer.startswith(b"HTTP/1.1 500 "), answer)
        self.assertEqual(read(self.path), b"old content\n")
        for s in held:
            s.close()
        # The server sees the closes when it next reads those sockets: once it has, it serves again. (Idle
        # may have held a descriptor of background work, the index reading a file, that is gone since.)
        self.assertEqual(wait_for(lambda: open_fds(self.pid) <= self.idle, timeout=10), True,
                         f"descriptors: {open_fds(self.pid)} now, {self.idle} when idle")
        answer = request("GET", "/dav/keep.txt")
        self.assertEqual(answer.body, b"old content\n", f"{answer.status} {answer.headers}")
        self.assertEqual(os.listdir(self.content), ["keep.txt"])


if __name__ == "__main__":
    unittest.main()
