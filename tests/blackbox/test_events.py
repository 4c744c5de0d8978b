"""The change feed (/api/events) against the real server started with --file-api: every kind of change,
made by another process, over WebDAV and through the file API, read over HTTP/1.1 and over h2 (many
feeds on one connection); bursts, folders, hidden names, reconnecting, readers that fall behind, and the
access checks of the file API."""
import json
import os
import shutil
import socket
import struct
import subprocess
import threading
import time
import unittest
import urllib.parse

from harness import HOST, PORT, Connection, Server, ServerTest, request
from h2_client import (DATA, END_HEADERS, END_STREAM, GOAWAY, HEADERS, PADDED, PING, PREFACE, PRIORITY,
                       RST_STREAM, SETTINGS, SETTINGS_HEADER_TABLE_SIZE, SETTINGS_INITIAL_WINDOW_SIZE,
                       WINDOW_UPDATE, ACK, decode_status, encode_fields, frame)
from probes import SANITIZER, TEMP_PREFIX

QUIET = 0.4  # no change is held back longer than this (the coalescing window is 50 ms)


def q(path):
    return urllib.parse.quote(path, safe="-_.!~*'()")


def feed_target(path=None):
    return "/api/events" if path is None else "/api/events?path=" + q(path)


def parse_events(text):
    """Server-sent events as dicts {"event","id","data"}; comments and "retry" alone are left out."""
    events = []
    for block in text.split("\n\n")[:-1]:
        event = {}
        for line in block.split("\n"):
            if not line or line.startswith(":"):
                continue
            field, _, value = line.partition(":")
            event[field] = value[1:] if value.startswith(" ") else value
        if "event" in event:
            event["data"] = json.loads(event.get("data", "null"))
            events.append(event)
    return events


def reached(events, until):
    """Whether `events` hold what a reader waits for: a number of events, or a test of them."""
    return until is None or (until(events) if callable(until) else len(events) >= until)


def told(kind, path):
    """A test of events: the change `kind` of `path` is among them."""
    return lambda events: any(c[:2] == (kind, path) for c in changes(events))


def changes(events):
    """The changes as comparable tuples: (kind, path, is_dir[, from])."""
    out = []
    for e in events:
        if e["event"] == "reset":
            out.append(("reset",))
            continue
        d = e["data"]
        out.append((d["kind"], d["path"], d["is_dir"]) + ((d["from"],) if "from" in d else ()))
    return out


class H1Feed:
    """One feed on its own HTTP/1.1 connection, its chunked body read as it comes."""

    def __init__(self, path=None, headers=()):
        self.conn = Connection(timeout=10)
        self.conn.send("GET", feed_target(path), headers)
        res = self.conn.read_response(head_request=True)
        self.status, self.headers = res.status, res
        self.text, self.ended = "", False
        if res.status != 200:
            res.body = self.conn._exact(int(res.header("content-length") or 0))
            self.body = res.body

    def _pump(self, wait):
        self.conn.sock.settimeout(wait)
        try:
            size = int(self.conn._line().split(b";")[0], 16)
            if size == 0:
                self.ended = True
                return False
            self.text += self.conn._exact(size).decode()
            self.conn._exact(2)
            return True
        except (socket.timeout, TimeoutError):
            return False

    def collect(self, quiet=QUIET, until=None, limit=60.0):
        """Events read until none came for `quiet` seconds, after `until` (see reached()) when given: what
        must come is waited for, `quiet` only looks for more."""
        deadline = time.time() + limit
        while time.time() < deadline and not self.ended:
            enough = reached(parse_events(self.text), until)
            if not self._pump(quiet if enough else 1.0) and enough:
                break
        return parse_events(self.text)

    def close(self):
        self.conn.close()


class H2Feeds:
    """Feeds as streams of one h2c connection, read by a thread. With `window`, the streams' receive
    window stays that small (never updated), so their data stalls once it is used up."""

    def __init__(self, window=None):
        self.sock = socket.create_connection((HOST, PORT), timeout=10)
        self.window = window
        settings = [(SETTINGS_HEADER_TABLE_SIZE, 0), (SETTINGS_INITIAL_WINDOW_SIZE, window or (1 << 30))]
        self.sock.sendall(PREFACE + frame(SETTINGS, 0, 0, b"".join(struct.pack(">HI", k, v) for k, v in settings)) +
                          frame(WINDOW_UPDATE, 0, 0, struct.pack(">I", (1 << 30) - 65535)))
        self.streams, self.next_id, self.lock = {}, 1, threading.Lock()
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def open(self, path=None, headers=()):
        fields = [(":method", "GET"), (":scheme", "http"), (":path", feed_target(path)),
                  (":authority", f"{HOST}:{PORT}"), *headers]
        with self.lock:
            sid, self.next_id = self.next_id, self.next_id + 2
            self.streams[sid] = {"status": None, "data": b"", "ended": False, "reset": False}
            self.sock.sendall(frame(HEADERS, END_HEADERS | END_STREAM, sid, encode_fields(fields)))
        return sid

    def _read(self):
        buf = b""
        try:
            while True:
                while len(buf) < 9 or len(buf) < 9 + int.from_bytes(buf[:3], "big"):
                    chunk = self.sock.recv(1 << 16)
                    if not chunk:
                        return
                    buf += chunk
                length, kind, flags = int.from_bytes(buf[:3], "big"), buf[3], buf[4]
                sid = int.from_bytes(buf[5:9], "big") & 0x7FFFFFFF
                payload, buf = buf[9:9 + length], buf[9 + length:]
                if kind in (DATA, HEADERS) and flags & PADDED:
                    payload = payload[1:len(payload) - payload[0]]
                with self.lock:
                    stream = self.streams.get(sid)
                    if kind == HEADERS and stream:
                        stream["status"] = decode_status(payload[5:] if flags & PRIORITY else payload)
                    elif kind == DATA and stream:
                        stream["data"] += payload
                        if self.window is None and payload:
                            self.sock.sendall(frame(WINDOW_UPDATE, 0, 0, struct.pack(">I", len(payload))) +
                                              frame(WINDOW_UPDATE, 0, sid, struct.pack(">I", len(payload))))
                    elif kind == RST_STREAM and stream:
                        stream["reset"] = stream["ended"] = True
                    elif kind == SETTINGS and not flags & ACK:
                        self.sock.sendall(frame(SETTINGS, ACK, 0))
                    elif kind == PING and not flags & ACK:
                        self.sock.sendall(frame(PING, ACK, 0, payload))
                    elif kind == GOAWAY:
                        return
                    if stream and kind in (DATA, HEADERS) and flags & END_STREAM:
                        stream["ended"] = True
        except OSError:
            return

    def status(self, sid, limit=60.0):
        deadline = time.time() + limit
        while self.streams[sid]["status"] is None and time.time() < deadline:
            time.sleep(0.02)
        return self.streams[sid]["status"]

    def events(self, sid):
        with self.lock:
            return parse_events(self.streams[sid]["data"].decode())

    def collect(self, sid, quiet=QUIET, until=None, limit=60.0):
        deadline, last, seen = time.time() + limit, time.time(), -1
        while time.time() < deadline:
            events = self.events(sid)
            if len(events) != seen:
                seen, last = len(events), time.time()
            if reached(events, until) and time.time() - last >= quiet:
                break
            time.sleep(0.02)
        return self.events(sid)

    def close(self):
        self.sock.close()


class EventsTest(ServerTest):
    ARGS = ("--dav-guest", "--file-api")

    def setUp(self):
        fence = H1Feed()
        self.empty_content()
        os.mkdir(self.path("docs"))
        self.write("README.md", b"# Notes\n")
        self.write("docs/a.md", b"alpha\n")
        # The set-up's own changes are told before a test's feed opens: a marker folder made and removed
        # after them is told after them.
        marker = self.path("zz-fence")
        os.mkdir(marker)
        fence.collect(quiet=0.01, until=told("created", "zz-fence"))
        os.rmdir(marker)
        fence.collect(quiet=0.01, until=told("deleted", "zz-fence"))
        fence.close()

    def h1_feed(self, path=None, headers=()):
        feed = H1Feed(path, headers)
        self.addCleanup(feed.close)
        self.assertEqual(feed.status, 200)
        self.assertEqual(feed.headers.header("content-type"), "text/event-stream")
        feed.collect(quiet=0.1)  # the opening "retry" line
        return feed


def dav(method, path, headers=(), body=b""):
    return request(method, "/dav/" + q(path).replace("%2F", "/"), headers, body)


def api_save(path, body):
    return request("POST", "/api/file?path=" + q(path), [("Content-Type", "text/plain")], body)


def rename(a, b):
    os.rename(a, b)


def append(path, data):
    with open(path, "ab") as f:
        f.write(data)


class EveryKind(EventsTest):
    """Each kind of change, by three writers, arrives once, with its path, over both protocols."""

    def cases(self):
        p = self.path
        return [
            # name, the change, the events it gives
            ("new file", lambda: self.write("b.md", b"x"), [("created", "b.md", False)]),
            ("file rewritten", lambda: self.write("README.md", b"changed"), [("modified", "README.md", False)]),
            ("file appended below", lambda: append(p("docs/a.md"), b"more"),
             [("modified", "docs/a.md", False)]),
            ("file removed", lambda: os.unlink(p("docs/a.md")), [("deleted", "docs/a.md", False)]),
            ("folder made", lambda: os.mkdir(p("new")), [("created", "new", True)]),
            ("folder removed", lambda: shutil.rmtree(p("docs")),
             [("deleted", "docs/a.md", False), ("deleted", "docs", True)]),
            ("file renamed", lambda: rename(p("README.md"), p("docs/R.md")),
             [("moved", "docs/R.md", False, "README.md")]),
            ("folder renamed, then a file in it changed", lambda: (rename(p("docs"), p("notes")),
                                                                   time.sleep(0.1),
                                                                   self.write("notes/a.md", b"again")),
             [("moved", "notes", True, "docs"), ("modified", "notes/a.md", False)]),
            ("file moved out of the tree", lambda: rename(p("README.md"), os.path.join(self.server.dir, "out")),
             [("deleted", "README.md", False)]),
            ("file moved into the tree", lambda: (open(os.path.join(self.server.dir, "in"), "wb").close(),
                                                  rename(os.path.join(self.server.dir, "in"), p("in.md"))),
             [("created", "in.md", False)]),
            ("a folder made and a file in it", lambda: (os.mkdir(p("fresh")), time.sleep(0.1),
                                                       self.write("fresh/f.md", b"f")),
             [("created", "fresh", True), ("created", "fresh/f.md", False)]),
            # Left out as listings leave them out.
            ("hidden name of the storage", lambda: self.write(TEMP_PREFIX + "x", b"x"), []),
            ("symbolic link", lambda: os.symlink("README.md", p("link.md")), []),
            # Over WebDAV and the file API.
            ("PUT new", lambda: dav("PUT", "docs/p.md", body=b"p"), [("created", "docs/p.md", False)]),
            ("PUT over", lambda: dav("PUT", "README.md", body=b"p"), [("modified", "README.md", False)]),
            ("DELETE", lambda: dav("DELETE", "README.md"), [("deleted", "README.md", False)]),
            ("MKCOL", lambda: dav("MKCOL", "col"), [("created", "col", True)]),
            ("MOVE", lambda: dav("MOVE", "README.md", [("Destination", "http://127.0.0.1:8080/dav/docs/M.md")]),
             [("moved", "docs/M.md", False, "README.md")]),
            ("file API save, new", lambda: api_save("docs/n.md", b"n"), [("created", "docs/n.md", False)]),
            ("file API save, over", lambda: api_save("README.md", b"n"), [("modified", "README.md", False)]),
        ]

    def run_cases(self, open_feed, collect):
        for name, change, expected in self.cases():
            with self.subTest(name):
                self.setUp()
                feed = open_feed()
                change()
                self.assertEqual(changes(collect(feed, len(expected))), expected)

    def test_over_http1(self):
        self.run_cases(self.h1_feed, lambda feed, count: feed.collect(until=count))

    def test_over_h2(self):
        feeds = H2Feeds()
        self.addCleanup(feeds.close)

        def open_feed():
            sid = feeds.open()
            self.assertEqual(feeds.status(sid), 200)
            feeds.collect(sid, quiet=0.1)
            return sid

        self.run_cases(open_feed, lambda sid, count: feeds.collect(sid, until=count))

    def test_events_are_numbered_and_shaped(self):
        feed = self.h1_feed()
        self.write("b.md", b"x")
        os.rename(self.path("b.md"), self.path("c.md"))
        events = feed.collect(until=1)
        ids = [int(e["id"]) for e in events]
        self.assertEqual(ids, sorted(set(ids)))
        self.assertEqual(set(events[0]["data"]), {"path", "kind", "is_dir"})


class Folders(EventsTest):
    def test_a_folder_feed_sees_only_what_is_below_it(self):
        feed = self.h1_feed("docs")
        self.write("top.md", b"t")                                  # not below docs
        self.write("docs/in.md", b"i")
        os.rename(self.path("docs/a.md"), self.path("out.md"))      # leaves docs: still told
        self.write("docsx.md", b"x")                                # a name that merely starts alike
        self.assertEqual(changes(feed.collect(until=2)),
                         [("created", "docs/in.md", False), ("moved", "out.md", False, "docs/a.md")])

    def test_many_feeds_on_one_h2_connection_each_get_their_own(self):
        feeds = H2Feeds()
        self.addCleanup(feeds.close)
        root, docs, again = feeds.open(), feeds.open("docs"), feeds.open()
        # More quiet feeds than the connection has room for pieces on their way: a feed waiting for its
        # next change holds none of it, so every one is answered at once, not when others speak.
        crowd = [feeds.open() for _ in range(100)]
        for sid in (root, docs, again, *crowd):
            self.assertEqual(feeds.status(sid), 200)  # a feed's head goes out once it follows its folder
        # Not freed by a keep-alive comment of another feed: none has been sent yet.
        self.assertFalse([sid for sid in feeds.streams if b": keep-alive" in feeds.streams[sid]["data"]])
        self.write("top.md", b"t")
        self.write("docs/in.md", b"i")
        everything = [("created", "top.md", False), ("created", "docs/in.md", False)]
        self.assertEqual(changes(feeds.collect(root, until=2)), everything)
        self.assertEqual(changes(feeds.collect(again, until=2)), everything)
        self.assertEqual(changes(feeds.collect(docs, until=1)), [("created", "docs/in.md", False)])
        for sid in crowd:
            self.assertEqual(changes(feeds.collect(sid, quiet=0, until=2)), everything)

    def test_bursts_are_coalesced_per_path(self):
        feed = self.h1_feed()
        writes = 60
        for i in range(writes):
            with open(self.path("README.md"), "ab") as f:
                f.write(b"%d\n" % i)
        self.write("other.md", b"o")
        got = changes(feed.collect(until=lambda e: told("modified", "README.md")(e) and told("created", "other.md")(e)))
        readme = [c for c in got if c[1] == "README.md"]
        self.assertTrue(readme and set(readme) == {("modified", "README.md", False)}, got)
        self.assertLess(len(readme), writes // 2)
        self.assertEqual([c for c in got if c[1] == "other.md"], [("created", "other.md", False)])

    def test_a_file_made_and_removed_at_once_is_not_told(self):
        feed = self.h1_feed()
        self.write("brief.md", b"b")
        os.unlink(self.path("brief.md"))
        self.write("kept.md", b"k")
        got = changes(feed.collect(until=told("created", "kept.md")))
        # Its write may come a coalescing spell after its creation on a busy machine: then told apart.
        self.assertEqual(got[0], ("created", "kept.md", False), got)
        self.assertLessEqual(set(got), {("created", "kept.md", False), ("modified", "kept.md", False)}, got)


class Reconnecting(EventsTest):
    def test_last_event_id_replays_what_was_missed(self):
        feed = self.h1_feed()
        self.write("one.md", b"1")
        last = feed.collect(until=1)[-1]["id"]
        feed.close()
        self.write("two.md", b"2")
        os.unlink(self.path("one.md"))
        time.sleep(QUIET)
        again = self.h1_feed(headers=[("Last-Event-ID", last)])
        self.assertEqual(changes(again.collect(until=2)), [("created", "two.md", False), ("deleted", "one.md", False)])

    def test_an_id_that_cannot_be_resumed_gets_reset(self):
        feed = self.h1_feed()
        self.write("one.md", b"1")
        current = int(feed.collect(until=1)[-1]["id"])
        for name, last in [("from an earlier run", "1"), ("not yet given", str(current + 10)),
                           ("not a number", "abc")]:
            with self.subTest(name):
                again = H1Feed(headers=[("Last-Event-ID", last)])
                self.addCleanup(again.close)
                events = again.collect(until=1)
                self.assertEqual(changes(events)[:1], [("reset",)])
                self.write("two.md", name.encode())  # and the feed goes on from the reset
                def two_told(events):
                    return [c[1:2] for c in changes(events)[-1:]] == [("two.md",)]
                self.assertEqual(changes(again.collect(until=two_told))[-1][1], "two.md")

    def test_an_id_older_than_what_is_kept_gets_reset(self):
        feed = self.h1_feed()
        self.write("first.md", b"1")
        first = feed.collect(until=1)[-1]["id"]
        os.mkdir(self.path("many"))
        feed.collect(quiet=0.01, until=told("created", "many"))  # watched before it fills
        feed.close()
        for i in range(1100):  # more than the feed keeps, each its own path
            open(self.path(f"many/{i}"), "wb").close()
        time.sleep(QUIET)
        again = self.h1_feed(headers=[("Last-Event-ID", first)])
        self.write("after.md", b"a")
        got = changes(again.collect(until=told("created", "after.md")))
        self.assertEqual(got[0], ("reset",))
        self.assertEqual(got[-1], ("created", "after.md", False))


class SlowReaders(EventsTest):
    def test_a_reader_that_stops_reading_is_let_go_and_reset_on_return(self):
        stalled = H2Feeds(window=2048)  # its streams take 2 KiB, then nothing more
        self.addCleanup(stalled.close)
        sid = stalled.open()
        self.assertEqual(stalled.status(sid), 200)
        healthy = self.h1_feed()
        os.mkdir(self.path("many"))
        healthy.collect(quiet=0.01, until=told("created", "many"))  # watched before it fills
        for i in range(1500):
            open(self.path(f"many/{i}"), "wb").close()
        # The well-behaved reader has them all.
        got = {e["data"]["path"] for e in healthy.collect(until=1501)}
        self.assertEqual(got, {"many"} | {f"many/{i}" for i in range(1500)})
        seen = stalled.events(sid)
        self.assertLess(len(seen), 100)
        # Opening its window lets the server find it behind: its stream ends.
        stalled.window = None
        stalled.sock.sendall(frame(WINDOW_UPDATE, 0, sid, struct.pack(">I", 1 << 20)))
        deadline = time.time() + 60
        while not stalled.streams[sid]["ended"] and time.time() < deadline:
            time.sleep(0.05)
        self.assertTrue(stalled.streams[sid]["ended"])
        last = stalled.events(sid)[-1]["id"]
        again = self.h1_feed(headers=[("Last-Event-ID", last)])
        self.assertEqual(changes(again.collect(until=1))[0], ("reset",))

    @unittest.skipIf(SANITIZER, "sanitizers keep freed memory (quarantine) or grow shadow memory with each address touched")
    def test_a_stalled_reader_holds_no_more_memory_as_changes_go_on(self):
        from probes import rss_kib
        stalled = H2Feeds(window=1)
        self.addCleanup(stalled.close)
        sids = [stalled.open() for _ in range(50)]
        for sid in sids:
            self.assertEqual(stalled.status(sid), 200)
        os.mkdir(self.path("many"))

        def burst(tag):
            for i in range(1200):
                open(self.path(f"many/{tag}-{i:04d}-" + "n" * 150), "wb").close()
            time.sleep(QUIET)

        burst("a")
        before = rss_kib(self.server.proc.pid)
        for tag in "bcd":
            burst(tag)
        # The list of kept changes is full after the first burst: more changes replace, not add.
        self.assertLess(rss_kib(self.server.proc.pid) - before, 2048)


class Refused(unittest.TestCase):
    """The feed is refused exactly as the file API is."""

    def test_refusals(self):
        with Server("--file-api", "--dav-user", "u", "--dav-pass", "p") as server:
            os.mkdir(os.path.join(server.dir, "content", "docs"))
            open(os.path.join(server.dir, "content", "f.md"), "wb").close()
            good = [("Authorization", "Basic dTpw")]
            cases = [
                # target, headers, status
                (feed_target(), [], 401),
                (feed_target(), [("Authorization", "Basic dTp4")], 401),
                (feed_target("missing"), good, 404),
                (feed_target("f.md"), good, 400),
                (feed_target(".."), good, 403),
                (feed_target(), good + [("Origin", "http://evil.example"), ("Sec-Fetch-Site", "cross-site")], 403),
            ]
            for target, headers, status in cases:
                with self.subTest(target=target, headers=headers):
                    self.assertEqual(request("GET", target, headers).status, status)
                    self.assertEqual(request("GET", target.replace("/api/events", "/api/files"), headers).status,
                                     status)
            with Connection() as c:
                c.send("GET", feed_target("docs"), good)
                self.assertEqual(c.read_response(head_request=True).status, 200)

    def test_without_the_file_api_there_is_no_feed(self):
        with Server("--dav-guest"):
            self.assertEqual(request("GET", feed_target()).status, 404)


if __name__ == "__main__":
    unittest.main()
