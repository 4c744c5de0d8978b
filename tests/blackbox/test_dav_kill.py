"""The server killed (SIGKILL) at random moments while large PUTs, COPYs and MOVEs run: afterwards every
file holds its old or one of its new contents in full, a moved file sits at exactly one of its names,
and nothing but the storage's hidden temporary names is left on disk, none of them listed."""
import os
import random
import shutil
import signal
import tempfile
import threading
import time
import unittest

from harness import Server
from probes import (SANITIZER, TEMP_PREFIX, digest, disk_names, file_digest, fresh_connection, listed_hrefs,
                    pattern, put)

ROUNDS = 12 if SANITIZER else 30
TIME_BUDGET = 90  # seconds for all rounds together
MIB = 1 << 20

# name -> contents it starts each round with; None: absent at the start.
BASELINE = {
    "put/a.bin": pattern("put-a-old", 2 * MIB),
    "put/b.bin": None,
    "copy/src1.bin": pattern("copy-1", 24 * MIB),
    "copy/src2.bin": pattern("copy-2", 16 * MIB),
    "copy/dst.bin": pattern("copy-dst-old", 1 * MIB),
    "move/x.bin": pattern("move", 8 * MIB),
    "move/y.bin": None,
    "tree/one/f1.txt": b"first member\n",
    "tree/one/f2.txt": b"second member\n",
}
PUT_VERSIONS = {name: [pattern(f"{name}-v{k}", (6 + 5 * k) * MIB) for k in range(3)]
                for name in ("put/a.bin", "put/b.bin")}


def lay_out(content):
    shutil.rmtree(content, ignore_errors=True)
    for name, data in BASELINE.items():
        os.makedirs(os.path.dirname(os.path.join(content, name)), exist_ok=True)
        if data is not None:
            with open(os.path.join(content, name), "wb") as f:
                f.write(data)


class Workers:
    """Threads that keep one kind of request going until the server dies under them."""

    def __init__(self):
        self.threads, self.answers = [], []

    def start(self, loop):
        def guarded():
            try:
                loop(self.answers)
            except OSError:  # the server was killed mid-request
                pass
        t = threading.Thread(target=guarded, daemon=True)
        t.start()
        self.threads.append(t)

    def join(self):
        for t in self.threads:
            t.join(timeout=30)
            assert not t.is_alive(), "a worker outlived the server"


def keep_putting(name):
    def loop(answers):
        with fresh_connection() as c:
            for k in range(100):
                res = put(c, "/dav/" + name, PUT_VERSIONS[name][k % 3])
                answers.append(("PUT", res.status))
    return loop


def keep_copying(answers):
    with fresh_connection() as c:
        for k in range(1000):
            source = "/dav/copy/src%d.bin" % (1 + k % 2)
            res = c.request("COPY", source, [("Destination", "/dav/copy/dst.bin")])
            answers.append(("COPY", res.status))


def keep_moving(answers):
    with fresh_connection() as c:
        for k in range(1000):
            here, there = ("x", "y") if k % 2 == 0 else ("y", "x")
            res = c.request("MOVE", f"/dav/move/{here}.bin", [("Destination", f"/dav/move/{there}.bin")])
            answers.append(("MOVE", res.status))
            res = c.request("MOVE", "/dav/tree/one/" if k % 2 == 0 else "/dav/tree/two/",
                            [("Destination", "/dav/tree/two/" if k % 2 == 0 else "/dav/tree/one/")])
            answers.append(("MOVE", res.status))


class KilledMidTransfer(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="kovo-kill-")
        self.content = os.path.join(self.dir, "content")
        self.temp_files_left = 0

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def digests_allowed(self, name):
        start = BASELINE[name]
        allowed = {digest(start)} if start is not None else {None}
        allowed |= {digest(v) for v in PUT_VERSIONS.get(name, [])}
        if name == "copy/dst.bin":
            allowed |= {digest(BASELINE["copy/src1.bin"]), digest(BASELINE["copy/src2.bin"])}
        return allowed

    def check_disk(self, round_):
        at = lambda name: os.path.join(self.content, name)
        for name in ("put/a.bin", "put/b.bin", "copy/dst.bin", "copy/src1.bin", "copy/src2.bin"):
            self.assertIn(file_digest(at(name)), self.digests_allowed(name), f"round {round_}: {name} torn")
        moved = [file_digest(at(n)) for n in ("move/x.bin", "move/y.bin")]
        self.assertEqual(sorted(moved, key=str), sorted([digest(BASELINE["move/x.bin"]), None], key=str),
                         f"round {round_}: the moved file is not at exactly one of its names")
        trees = [n for n in ("tree/one", "tree/two") if os.path.isdir(at(n))]
        self.assertEqual(len(trees), 1, f"round {round_}: the moved directory is at {trees}")
        self.assertEqual(sorted(os.listdir(at(trees[0]))), ["f1.txt", "f2.txt"])

        expected = {"put/", "copy/", "move/", "tree/", trees[0] + "/", trees[0] + "/f1.txt", trees[0] + "/f2.txt"}
        expected |= {n for n in BASELINE if not n.startswith("tree/") and os.path.exists(at(n))}
        stray = [n for n in disk_names(self.content) if n not in expected]
        hidden = [n for n in stray if os.path.basename(n).startswith(TEMP_PREFIX)]
        self.assertEqual(stray, hidden, f"round {round_}: files neither expected nor hidden")
        self.temp_files_left += len(hidden)
        return hidden

    def check_listings(self, round_):
        with fresh_connection() as c:
            for folder in ("put/", "copy/", "move/"):
                listed = listed_hrefs(c, "/dav/" + folder)
                self.assertFalse([h for h in listed if TEMP_PREFIX in h], f"round {round_}: hidden name listed")

    def test_every_file_is_old_or_new_after_any_kill(self):
        rng = random.Random(int(os.environ.get("KOVO_SEED", "0")) or None)
        deadline = time.time() + TIME_BUDGET
        answered = []
        rounds = 0
        while rounds < ROUNDS and time.time() < deadline:
            lay_out(self.content)
            with Server("--dav-guest", cwd=self.dir) as server:
                workers = Workers()
                for name in PUT_VERSIONS:
                    workers.start(keep_putting(name))
                workers.start(keep_copying)
                workers.start(keep_moving)
                time.sleep(rng.uniform(0.02, 1.2))
                server.proc.send_signal(signal.SIGKILL)
                server.proc.wait()
                workers.join()
            answered += workers.answers
            hidden = self.check_disk(rounds)
            with Server("--dav-guest", cwd=self.dir):
                self.check_listings(rounds)
            for name in hidden:
                os.remove(os.path.join(self.content, name))
            rounds += 1
        self.assertGreaterEqual(rounds, 5)
        failures = [a for a in answered if a[1] >= 500]
        self.assertEqual(failures, [], "a request failed before the kill")
        print(f"\n{rounds} kills survived, {len(answered)} requests answered before them, "
              f"{self.temp_files_left} hidden temporary files left", flush=True)


if __name__ == "__main__":
    unittest.main()
