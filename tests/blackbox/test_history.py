"""Earlier versions and the trash against the real server: every overwrite and removal, over the file API
and over WebDAV (HTTP/1.1 and h2c), keeps the old bytes once, as a link on one file system and as a copy
across two; restores round-trip; thinning and the size cap; the start-up refusals; kills during saves."""
import json
import os
import random
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.parse

from harness import Connection, Server, h2_request, request, run
from probes import disk_names, listed_hrefs, wait_for

PARTIAL = ("Content-Type", "application/x-sabredav-partialupdate")


def q(path):
    return urllib.parse.quote(path, safe="-_.!~*'()")


def history(path):
    res = request("GET", "/api/history?path=" + q(path))
    assert res.status == 200, (res.status, res.body)
    return json.loads(res.body)


def version_bytes(path, vid):
    return request("GET", f"/api/history/file?path={q(path)}&id={vid}")


def trash():
    res = request("GET", "/api/trash")
    assert res.status == 200, (res.status, res.body)
    return json.loads(res.body)


def send(protocol, method, target, headers=(), body=None):
    if protocol == "h2c":
        return h2_request(method, target, headers, body)
    return request(method, target, list(headers), body=body or b"")


def store_files(store):
    """Every version file below the store, by resource path: {path: [(name, inode, links, bytes)]}. A name
    "ID.CAUSE.PATH" holds its path (escaped); "ID.CAUSE" is in its path's folder."""
    found = {}
    top = os.path.join(store, "files")
    for dirpath, _, names in os.walk(top):
        for name in names:
            full = os.path.join(dirpath, name)
            st = os.stat(full)
            parts = name.split(".", 2)
            path = "/" + (urllib.parse.unquote(parts[2]) if len(parts) == 3 else os.path.relpath(dirpath, top))
            with open(full, "rb") as f:
                found.setdefault(path, []).append((name, st.st_ino, st.st_nlink, f.read()))
    return found


class HistoryServer(unittest.TestCase):
    """One server per test class, its store in a folder the test names (beside the content directory)."""

    EXTRA = ()

    @classmethod
    def setUpClass(cls):
        cls.base = tempfile.mkdtemp(prefix="kovo-history-")
        cls.store = os.path.join(cls.base, "store")
        cls.content = os.path.join(cls.base, "content")
        os.makedirs(cls.content)
        cls.server = Server("--dav-guest", "--file-api", "--history-dir", cls.store, *cls.EXTRA, cwd=cls.base)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        shutil.rmtree(cls.base, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.content, name)

    def write(self, name, data):
        os.makedirs(os.path.dirname(self.path(name)), exist_ok=True)
        with open(self.path(name), "wb") as f:
            f.write(data)

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()


class EveryCause(HistoryServer):
    def test_each_change_keeps_the_old_bytes_once_as_a_link(self):
        # name, change (given the protocol), the cause it is kept under
        cases = [
            ("save", lambda p: send(p, "POST", "/api/file?path=f.md", body=b"new"), "save"),
            ("put", lambda p: send(p, "PUT", "/dav/f.md", body=b"new"), "webdav"),
            ("partial put", lambda p: send(p, "PUT", "/dav/f.md", [("Content-Range", "bytes 0-0/*")], b"N"), "webdav"),
            ("patch", lambda p: send(p, "PATCH", "/dav/f.md", [PARTIAL, ("X-Update-Range", "append")], b"+"), "webdav"),
            ("copy over", lambda p: send(p, "COPY", "/dav/g.md", [("Destination", "/dav/f.md")]), "webdav"),
            ("move over", lambda p: send(p, "MOVE", "/dav/g.md", [("Destination", "/dav/f.md")]), "move"),
            ("delete", lambda p: send(p, "DELETE", "/dav/f.md"), "delete"),
        ]
        for protocol in ("http/1.1", "h2c"):
            for name, change, cause in cases:
                with self.subTest(protocol=protocol, change=name):
                    old = f"old {name} {protocol}".encode()
                    self.write("f.md", old)
                    self.write("g.md", b"other")
                    inode = os.stat(self.path("f.md")).st_ino
                    before = history("f.md")
                    res = change(protocol)
                    self.assertLess(res.status, 300, res.body)
                    after = history("f.md")
                    self.assertEqual(len(after), len(before) + 1)
                    newest = after[0]
                    self.assertEqual((newest["cause"], newest["size"]), (cause, len(old)))
                    self.assertRegex(newest["time"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?(Z|\+00:00)$")
                    got = version_bytes("f.md", newest["id"])
                    self.assertEqual((got.status, got.body), (200, old))
                    kept = [v for v in store_files(self.store)["/f.md"] if v[0].startswith(newest["id"])]
                    self.assertEqual(len(kept), 1)
                    _, kept_inode, links, _ = kept[0]
                    in_place = name in ("partial put", "patch")  # the file itself goes on: its bytes are copied
                    self.assertEqual(kept_inode == inode, not in_place)
                    self.assertEqual(links, 1)  # shared with no file of the content directory

    def test_a_tree_removal_keeps_every_file_and_the_trash_lists_them(self):
        self.write("tree/a.md", b"A")
        self.write("tree/sub/b.md", b"B")
        self.assertEqual(request("DELETE", "/dav/tree/").status, 204)
        listed = {entry["path"]: entry for entry in trash()}
        self.assertIn("tree/a.md", listed)
        self.assertIn("tree/sub/b.md", listed)
        self.assertEqual(listed["tree/sub/b.md"]["size"], 1)
        # Back where it was, its folders made again; then the name is taken.
        vid = listed["tree/sub/b.md"]["id"]
        res = request("POST", f"/api/trash/restore?id={vid}")
        self.assertEqual((res.status, res.body), (201, b"Saved"))
        self.assertTrue(res.header("etag"))
        self.assertEqual(self.read("tree/sub/b.md"), b"B")
        self.assertNotIn("tree/sub/b.md", [e["path"] for e in trash()])
        res = request("POST", f"/api/trash/restore?id={vid}")
        self.assertEqual((res.status, res.body), (409, b"A file of that name exists"))
        res = request("POST", f"/api/trash/restore?id={vid}&as=" + q("tree/b copy.md"))
        self.assertEqual(res.status, 201)
        self.assertEqual(self.read("tree/b copy.md"), b"B")
        # The restored file is a copy: a write in place to it leaves the kept version as it was.
        with open(self.path("tree/b copy.md"), "r+b") as f:
            f.write(b"X")
        self.assertEqual(version_bytes("tree/sub/b.md", vid).body, b"B")

    def test_restore_round_trips_and_keeps_what_it_replaces(self):
        data = bytes(range(256)) * 40
        self.write("r.bin", data)
        self.assertEqual(request("POST", "/api/file?path=r.bin", body=b"wrong save").status, 200)
        vid = history("r.bin")[0]["id"]
        etag = request("HEAD", "/api/file?path=r.bin").header("etag")
        res = request("POST", f"/api/history/restore?path=r.bin&id={vid}", [("If-Match", '"stale"')])
        self.assertEqual(res.status, 412)
        self.assertEqual(self.read("r.bin"), b"wrong save")
        res = request("POST", f"/api/history/restore?path=r.bin&id={vid}", [("If-Match", etag)])
        self.assertEqual((res.status, res.body), (200, b"Saved"))
        self.assertEqual(self.read("r.bin"), data)
        self.assertEqual(res.header("etag"), request("HEAD", "/api/file?path=r.bin").header("etag"))
        newest = history("r.bin")[0]
        self.assertEqual((newest["cause"], version_bytes("r.bin", newest["id"]).body), ("restore", b"wrong save"))

    def test_unknown_paths_and_ids_are_404_and_bad_paths_refused(self):
        self.write("known.md", b"k")
        request("POST", "/api/file?path=known.md", body=b"k2")
        vid = history("known.md")[0]["id"]
        cases = [
            ("GET", "/api/history?path=missing.md", 404, b"Not found"),
            ("GET", "/api/history/file?path=known.md&id=0000000000000000-00000000", 404, b"Not found"),
            ("GET", f"/api/history/file?path=other.md&id={vid}", 404, b"Not found"),  # an id of another file
            ("GET", "/api/history/file?path=known.md", 404, b"Not found"),
            ("POST", "/api/history/restore?path=known.md&id=nope", 404, b"Not found"),
            ("POST", f"/api/trash/restore?id={vid}", 404, b"Not found"),  # a save is no deleted file
            ("GET", "/api/history?path=..%2Fx", 403, b"The path leaves the content directory"),
            ("GET", "/api/history?path=a%00b", 400, b"Invalid path"),
            ("PUT", "/api/history?path=known.md", 405, b""),
        ]
        for method, target, status, body in cases:
            with self.subTest(target=target):
                res = request(method, target)
                self.assertEqual((res.status, res.body), (status, body))
        self.assertEqual(history("known.md")[0]["id"], vid)
        self.write("fresh.md", b"never changed")
        self.assertEqual(history("fresh.md"), [])  # a file without versions yet

    def test_versions_are_never_seen_by_webdav_or_the_listing(self):
        self.write("seen.md", b"1")
        request("PUT", "/dav/seen.md", body=b"2")
        with Connection() as c:
            hrefs = listed_hrefs(c, "/dav/")
        names = set(os.path.basename(h.rstrip("/")) for h in hrefs)
        ids = {v["id"] for v in history("seen.md")}
        self.assertFalse(any(any(i in n for i in ids) for n in names))
        listing = json.loads(request("GET", "/api/files").body)
        self.assertFalse(any(any(i in e["name"] for i in ids) for e in listing))


class AcrossFileSystems(HistoryServer):
    """The store on a tmpfs of its own: versions are copies, still whole."""

    @classmethod
    def setUpClass(cls):
        cls.base = tempfile.mkdtemp(prefix="kovo-history-")
        cls.store = os.path.join(cls.base, "store")
        os.makedirs(cls.store)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=8m", "tmpfs", cls.store], check=True)
        cls.content = os.path.join(cls.base, "content")
        os.makedirs(cls.content)
        cls.server = Server("--dav-guest", "--file-api", "--history-dir", cls.store, cwd=cls.base)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        subprocess.run(["umount", cls.store], check=False)
        shutil.rmtree(cls.base, ignore_errors=True)

    def test_a_version_on_another_file_system_is_a_copy(self):
        self.write("x.md", b"first")
        inode = os.stat(self.path("x.md")).st_ino
        self.assertEqual(request("PUT", "/dav/x.md", body=b"second").status, 204)
        self.assertEqual(request("DELETE", "/dav/x.md").status, 204)
        kept = store_files(self.store)["/x.md"]
        self.assertEqual(sorted(v[3] for v in kept), [b"first", b"second"])
        self.assertNotIn(inode, [v[1] for v in kept])
        vid = trash()[0]["id"]
        self.assertEqual(request("POST", f"/api/trash/restore?id={vid}").status, 201)
        self.assertEqual(self.read("x.md"), b"second")


class SizeCap(HistoryServer):
    EXTRA = ("--history-max-size", "2K")

    def test_the_oldest_go_first_and_a_files_newest_last(self):
        for i in range(6):
            self.write("a.md", bytes([65 + i]) * 500)
            self.assertEqual(request("POST", "/api/file?path=a.md", body=b"next").status, 200)
        self.write("b.md", b"b" * 500)
        request("DELETE", "/dav/b.md")

        def total():
            return sum(len(v[3]) for vs in store_files(self.store).values() for v in vs)

        # A thinning round removes a version's file before its entry: wait for both.
        self.assertTrue(wait_for(lambda: total() <= 2048 and len(history("a.md")) <= 3), total())
        kept_a = history("a.md")
        self.assertEqual(version_bytes("a.md", kept_a[0]["id"]).body, b"F" * 500)  # the newest stays
        self.assertEqual(len(trash()), 1)  # b's only version stays too
        self.assertEqual(len(kept_a), 3)


class StartUp(unittest.TestCase):
    def test_a_store_inside_the_content_directory_is_refused(self):
        with tempfile.TemporaryDirectory() as tmp:
            os.makedirs(os.path.join(tmp, "content"))
            for where in ("content/.history", "content", "./content/../content/x"):
                with self.subTest(where=where):
                    done = run("--dav-guest", "-c", "content", "--history-dir", where, cwd=tmp, env={"HOME": tmp})
                    self.assertEqual(done.returncode, 1)
                    self.assertRegex(done.stderr.decode(), r"^Error: .*inside the content directory")
            self.assertEqual(os.listdir(os.path.join(tmp, "content")), [])
            # The default lies below the home's state folder, which may itself be inside the content directory.
            done = run("--dav-guest", "-c", ".", cwd=tmp, env={"HOME": tmp, "XDG_STATE_HOME": ""})
            self.assertEqual(done.returncode, 1)
            self.assertIn(b"inside the content directory", done.stderr)

    def test_bad_sizes_are_command_line_errors(self):
        for value in ("", "1T", "12KB", "-1", "x"):
            with self.subTest(value=value):
                done = run("--dav-guest", "--history-max-size", value)
                self.assertEqual(done.returncode, 2)

    def test_no_history_keeps_nothing_and_the_default_is_below_the_state_folder(self):
        with Server("--dav-guest", "--file-api", "--no-history") as server:
            with open(os.path.join(server.dir, "content", "n.md"), "wb") as f:
                f.write(b"1")
            self.assertEqual(request("PUT", "/dav/n.md", body=b"2").status, 204)
            self.assertEqual(request("DELETE", "/dav/n.md").status, 204)
            self.assertEqual(request("GET", "/api/history?path=n.md").status, 404)
            self.assertEqual(request("GET", "/api/trash").status, 404)
            self.assertFalse(os.path.exists(os.path.join(server.dir, ".local")))
        with Server("--dav-guest", "--file-api") as server:
            with open(os.path.join(server.dir, "content", "n.md"), "wb") as f:
                f.write(b"1")
            self.assertEqual(request("PUT", "/dav/n.md", body=b"2").status, 204)
            state = os.path.join(server.dir, ".local", "state", "kovo-editor-ui", "history")
            (folder,) = os.listdir(state)
            self.assertTrue(folder.startswith("content-"))
            self.assertEqual([v[3] for v in store_files(os.path.join(state, folder))["/n.md"]], [b"1"])


class Thinning(unittest.TestCase):
    """A store left by earlier runs is thinned when the server starts: the names are its index."""

    def test_old_versions_are_thinned_at_start(self):
        with tempfile.TemporaryDirectory() as tmp:
            store = os.path.join(tmp, "store")
            folder = os.path.join(store, "files", "notes", "a.md")
            os.makedirs(folder)
            os.makedirs(os.path.join(tmp, "content", "notes"))
            now = time.time_ns()
            hour = 3600 * 10**9
            ages = {"recent1": hour, "recent2": 2 * hour, "hour_a": 50 * hour + 10**9, "hour_b": 50 * hour + 2 * 10**9,
                    "ancient": 100 * 24 * hour}
            names = {}
            for label, age in ages.items():
                names[label] = "%016x-%08x" % (now - age, random.getrandbits(32))
                # An earlier run's store, from when each file had a folder: moved to the shared folder at start.
                with open(os.path.join(folder, names[label] + ".save"), "wb") as f:
                    f.write(label.encode())
            with open(os.path.join(store, "tmp-left"), "wb"):
                pass  # a name the store does not make stays untouched
            os.makedirs(os.path.join(store, "tmp"))
            with open(os.path.join(store, "tmp", "0000000000000001-00000000"), "wb") as f:
                f.write(b"half a copy")
            with Server("--dav-guest", "--file-api", "--history-dir", store, cwd=tmp):
                top = os.path.join(store, "files")
                left = lambda: sorted(name.split(".")[0] for name in os.listdir(top) if name.endswith(".save.notes%2Fa.md"))
                wait_for(lambda: len(left()) == 3)
                self.assertFalse(os.path.exists(os.path.join(store, "files", "notes")))
                hour_b_kept = names["hour_b"] if names["hour_b"] > names["hour_a"] else names["hour_a"]
                self.assertEqual(left(), sorted([names["recent1"], names["recent2"], hour_b_kept]))
                self.assertEqual(os.listdir(os.path.join(store, "tmp")), [])
                listed = history("notes/a.md")
                self.assertEqual([v["size"] for v in listed][:2], [len("recent1"), len("recent2")])


class KilledDuringSaves(unittest.TestCase):
    """SIGKILL at random moments of 200 saves: every version the store lists is whole, nothing half made stays."""

    def test_store_consistent_after_kills(self):
        with tempfile.TemporaryDirectory() as tmp:
            store = os.path.join(tmp, "store")
            os.makedirs(os.path.join(tmp, "content"))
            bodies = [(b"%d " % i) * (i * 37 % 3000 + 1) for i in range(200)]
            with open(os.path.join(tmp, "content", "k.md"), "wb") as f:
                f.write(b"start")
            answered = []
            rng = random.Random(27)
            kills = 0
            while len(answered) < 200:
                server = Server("--dav-guest", "--file-api", "--history-dir", store, cwd=tmp)

                def keep_saving():
                    try:
                        while len(answered) < 200:
                            res = request("POST", "/api/file?path=k.md", body=bodies[len(answered)])
                            self.assertEqual(res.status, 200)
                            answered.append(res)
                    except OSError:
                        pass  # killed mid-request

                saver = threading.Thread(target=keep_saving)
                saver.start()
                time.sleep(rng.uniform(0.003, 0.05))
                server.proc.send_signal(signal.SIGKILL)
                server.proc.wait()
                saver.join()
                server.proc.stdout.close()
                server.proc.stderr.close()
                kills += 1
            allowed = {b"start", *bodies}
            with Server("--dav-guest", "--file-api", "--history-dir", store, cwd=tmp):
                listed = history("k.md")
                on_disk = store_files(store)["/k.md"]
                self.assertEqual(len(listed), len(on_disk))
                # Every answered save kept its version first; a save cut by the kill may have kept one too.
                self.assertGreaterEqual(len(listed), len(answered))
                self.assertLessEqual(len(listed), len(answered) + kills)
                for name, _, _, data in on_disk:
                    self.assertIn(data, allowed, name)
                for v in listed[:5]:
                    self.assertIn(version_bytes("k.md", v["id"]).body, allowed)
                self.assertEqual(os.listdir(os.path.join(store, "tmp")), [])
            print(f"\n{kills} kills during {len(answered)} answered saves", end=" ")


if __name__ == "__main__":
    unittest.main()
