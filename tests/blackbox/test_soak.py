"""Soak: 1000 keep-alive HTTP/1.1 connections and 100 h2c connections at once, mixing PUT, GET, PROPFIND,
COPY, MOVE and DELETE over a few hundred files of random sizes. Every status matches a model of what each
name holds, every GET body is the one last written there in full, and afterwards the server's memory and
descriptors return to their idle levels.

The short form (about 10 s) runs with the tests; the long form (bodies up to 8 MiB, ten minutes in six
rounds) with --long or KOVO_SOAK=long; KOVO_SOAK_SECONDS and KOVO_SOAK_ROUNDS set the duration and the
number of rounds. Under the sanitizer presets the short form runs with fewer clients. Every run prints
its random seed; KOVO_SEED=N runs with that one again.
"""
import asyncio
import os
import random
import sys
import threading
import time
import unittest

from harness import Connection, Server
from probes import SANITIZER, open_fds, raise_fd_limit, rss_kib, wait_for
from soak_clients import H2_WORKERS, Contents, Model, run_load

LONG = os.environ.get("KOVO_SOAK") == "long" or "--long" in sys.argv
if "--long" in sys.argv:
    sys.argv.remove("--long")

MIB = 1 << 20
if LONG:
    H1, H2, DURATION, MAX_SIZE, BODIES = 1000, 100, 600, 8 * MIB, 40
    DEFAULT_ROUNDS, RSS_GROWTH_LIMIT_KIB = 6, 32 * 1024
elif SANITIZER:
    H1, H2, DURATION, MAX_SIZE, BODIES = 200, 20, 25, 128 << 10, 24
    DEFAULT_ROUNDS, RSS_GROWTH_LIMIT_KIB = 2, 16 * 1024
else:
    H1, H2, DURATION, MAX_SIZE, BODIES = 1000, 100, 10, 256 << 10, 32
    DEFAULT_ROUNDS, RSS_GROWTH_LIMIT_KIB = 2, 16 * 1024
DURATION = int(os.environ.get("KOVO_SOAK_SECONDS", DURATION))
ROUNDS = max(2, int(os.environ.get("KOVO_SOAK_ROUNDS", DEFAULT_ROUNDS)))
FILES, FOLDERS = 300, 10
# Memory the server may keep once everyone has gone: the allocator's per-thread caches, which later rounds
# reuse instead of adding to (leaks themselves are LeakSanitizer's to find).
RSS_CACHE_LIMIT_KIB = 160 * 1024


class PeakRss(threading.Thread):
    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid, self.peak, self.running = pid, 0, True
        self.start()

    def run(self):
        while self.running:
            self.peak = max(self.peak, rss_kib(self.pid))
            time.sleep(0.2)

    def stop(self):
        self.running = False
        self.join()
        return self.peak


class Soak(unittest.TestCase):
    def setUp(self):
        raise_fd_limit()  # before the server starts, so it inherits the room too
        self.server = Server("--dav-guest")
        self.pid = self.server.proc.pid

    def tearDown(self):
        self.server.stop()

    def lay_out(self):
        content = os.path.join(self.server.dir, "content")
        for k in range(FOLDERS):
            os.makedirs(os.path.join(content, f"soak/d{k}"))

    def warm_idle(self):
        """RSS and descriptors once every event loop thread has served (each keeps its poller)."""
        conns = [Connection() for _ in range(2 * (os.cpu_count() or 1))]
        for c in conns:
            c.request("PROPFIND", "/dav/", [("Depth", "0")])
            c.close()
        time.sleep(0.5)
        return rss_kib(self.pid), open_fds(self.pid)

    def test_mixed_load(self):
        seed = int(os.environ.get("KOVO_SEED") or random.randrange(1, 1 << 31))
        print(f"\nsoak: seed {seed} (KOVO_SEED={seed} runs with it again)", flush=True)
        rng = random.Random(seed)
        contents = Contents(rng, BODIES, MAX_SIZE)
        self.lay_out()
        idle_rss, idle_fds = self.warm_idle()

        names = [f"/dav/soak/d{k % FOLDERS}/f{k}.bin" for k in range(FILES)]
        folders = [f"/dav/soak/d{k}/" for k in range(FOLDERS)]
        model = Model(names)
        # Two rounds: what the first leaves behind is the allocator's cache; a second must not add to it.
        settled, peaks = [], []
        for _ in range(ROUNDS):
            peak = PeakRss(self.pid)
            load = run_load(H1, H2, model, contents, names, folders, DURATION / ROUNDS, rng.randrange(1 << 30))
            try:
                asyncio.run(asyncio.wait_for(load, DURATION + 120))
            finally:
                peaks.append(peak.stop())
            self.assertEqual(model.faults[:20], [])
            self.assertFalse([s for s in model.statuses if s[1] >= 500], model.statuses)
            self.assertTrue(wait_for(lambda: open_fds(self.pid) == idle_fds, timeout=20),
                            f"descriptors: {open_fds(self.pid)} after the load, {idle_fds} idle")
            settled.append(rss_kib(self.pid))

        if not SANITIZER:
            self.assertLess(settled[0] - idle_rss, RSS_CACHE_LIMIT_KIB, f"RSS {settled} KiB, {idle_rss} KiB idle")
            self.assertLess(settled[-1] - max(settled[:-1]), RSS_GROWTH_LIMIT_KIB,
                            f"RSS {settled} KiB after each round")
        print(f"soak: {H1} HTTP/1.1 + {H2} h2c connections ({H2_WORKERS} streams each), {ROUNDS} rounds of "
              f"{DURATION / ROUNDS:.0f} s: {sum(model.statuses.values())} requests, {model.verified_bodies} GET bodies "
              f"verified; RSS idle {idle_rss} KiB, peaks {peaks} KiB, after each round {settled} KiB; "
              f"descriptors idle {idle_fds}", flush=True)


if __name__ == "__main__":
    unittest.main()
