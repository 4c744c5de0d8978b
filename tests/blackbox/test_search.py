"""Quick open (/api/find) and text search (/api/search) against the real server: the text search's
lines equal ripgrep's on a generated tree, the answer's shape and options, streaming, refusals and
access, and freshness after another process changes the tree."""
import json
import os
import random
import shutil
import socket
import subprocess
import tempfile
import time
import unittest
import urllib.parse

from harness import HOST, PORT, Server, ServerTest, request
from probes import TEMP_PREFIX

MAX_FILE = 8 << 20

WORDS = ["alpha", "Beta", "gamma", "delta_x", "foo.bar", "a+b", "(x)", "[y]", "Straße", "école", "ÉCOLE",
         "Ωμέγα", "ωμέγα", "привет", "ПРИВЕТ", "日本語", "テスト", "😀", "emoji😀x", "tab\tsep", "x{2}", "$1",
         "^caret", "back\\slash", "quote\"d", "123", "4567", "CamelCase", "snake_case", "kebab-case",
         "Zürich", "naïve", "ÆØÅ", "æøå", "σίσυφος", "ΣΊΣΥΦΟΣ"]


def find(q, **extra):
    res = request("GET", "/api/find?" + urllib.parse.urlencode({"q": q, **extra}))
    assert res.status == 200, res
    return json.loads(res.body)


def search_raw(q, **options):
    return request("GET", "/api/search?" + urllib.parse.urlencode({"q": q, **options}))


def search(q, **options):
    """The answer's line objects and its final object."""
    res = search_raw(q, **options)
    assert res.status == 200, res
    assert res.header("content-type") == "application/x-ndjson", res
    objects = [json.loads(line) for line in res.body.decode().splitlines()]
    assert objects and objects[-1].get("done") is True, objects[-3:]
    return objects[:-1], objects[-1]


def hits(q, **options):
    return {(o["path"], o["line"]) for o in search(q, **options)[0]}


def line_text(rng):
    words = [rng.choice(WORDS) for _ in range(rng.randint(0, 12))]
    return rng.choice([" ", "  ", ", ", "-"]).join(words)


def generate_tree(root, rng):
    """A tree with everything the search must read alike and everything it must skip. Returns the paths
    (relative) that must never appear in an answer."""
    skipped = set()

    def put(rel, data):
        full = os.path.join(root, rel)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "wb") as f:
            f.write(data)

    dirs = ["", "notes", "notes/deep/er", ".hidden", "Ünïcode dir", "a b"]
    for i in range(120):
        lines = [line_text(rng) for _ in range(rng.randint(0, 40))]
        newline = "\r\n" if i % 5 == 0 else "\n"
        text = newline.join(lines) + (newline if rng.random() < 0.7 else "")
        put(os.path.join(rng.choice(dirs), f"f{i}.md"), text.encode())
    # Long lines, and a file that is one long line.
    put("notes/long.txt", ("x" * 5000 + " alpha " + "y" * 5000 + "\nalpha end\n").encode())
    put("one-line.txt", " ".join(rng.choice(WORDS) for _ in range(3000)).encode())
    put("empty.txt", b"")
    put("only-newlines.txt", b"\n\n\n")
    # A NUL after the first 8 KiB is text to both; within them, binary to both.
    put("late-nul.txt", b"alpha\n" + b"z" * 9000 + b"\n")
    for rel, data in [("bin/early-nul.bin", b"alpha\x00beta\n"), ("bin/nul-at-8k.txt", b"a" * 8191 + b"\x00alpha\n"),
                      ("latin1.txt", "alpha café\n".encode("latin-1")), ("broken-utf8.md", b"alpha \xc3\n"),
                      ("big.txt", b"alpha\n" + b"b" * (MAX_FILE + 1 - 6)),
                      (TEMP_PREFIX + "0123", b"alpha\n"), ("notes/" + TEMP_PREFIX + "x", b"alpha\n")]:
        put(rel, data)
        skipped.add(rel)
    put("exactly-8m.txt", b"alpha\n" + b"c" * (MAX_FILE - 6))
    # Names the listing leaves out: a non-UTF-8 name, a name with a control byte, links.
    bad = os.path.join(os.fsencode(root), b"bad-\xff.md")
    with open(bad, "wb") as f:
        f.write(b"alpha\n")
    skipped.add("bad-\udcff.md")
    put("ctl\x01.md", b"alpha\n")
    skipped.add("ctl\x01.md")
    os.symlink("f1.md", os.path.join(root, "link.md"))
    os.symlink("notes", os.path.join(root, "linked-dir"))
    skipped.update({"link.md", "linked-dir"})
    return skipped


def rg_hits(root, args, skipped):
    """ripgrep's (path, line) set over the same tree with the same skips."""
    proc = subprocess.run(["rg", "--no-ignore", "--hidden", "--no-follow", "-n", "--null", "--no-heading",
                           "--with-filename", "--no-messages", "--max-filesize", "8M", *args, "."],
                          cwd=root, capture_output=True)
    assert proc.returncode in (0, 1), proc.stderr
    out = set()
    for record in proc.stdout.split(b"\n"):
        if not record:
            continue
        path, rest = record.split(b"\0", 1)
        path = os.fsdecode(path)[2:]  # "./"
        if path in skipped or any(path.startswith(s + "/") for s in skipped):
            continue
        out.add((path, int(rest.split(b":", 1)[0])))
    return out


def random_fixed(rng):
    """A fixed string: mostly a piece of a word list line, sometimes with its case changed."""
    text = line_text(rng) or rng.choice(WORDS)
    start = rng.randrange(len(text))
    piece = text[start:start + rng.randint(1, 12)]
    if rng.random() < 0.3:
        piece = piece.swapcase()
    return piece if piece.strip() else rng.choice(WORDS)


def escape(text):
    return "".join("\\" + c if c in "\\.+*?()|[]{}^$" else c for c in text)


def random_regex(rng, depth=0):
    atoms = [lambda: escape(rng.choice(WORDS)[:rng.randint(1, 4)]), lambda: ".", lambda: "[a-z]", lambda: "[^ ]",
             lambda: "\\s", lambda: "[0-9]", lambda: "[α-ω]", lambda: "\\d"]
    if depth < 2:
        atoms.append(lambda: "(" + random_regex(rng, depth + 1) + "|" + random_regex(rng, depth + 1) + ")")
    parts = []
    for _ in range(rng.randint(1, 3)):
        atom = rng.choice(atoms)()
        parts.append(atom + rng.choice(["", "", "", "?", "+", "*", "{1,2}"]))
    text = "".join(parts)
    if depth == 0 and rng.random() < 0.15:
        text = "^" + text
    if depth == 0 and rng.random() < 0.15:
        text += "$"
    return text


def index_status():
    res = request("GET", "/api/search-status")
    assert res.status == 200, res
    return json.loads(res.body)


def wait_for_index(state="ready"):
    for _ in range(600):
        status = index_status()
        if status["state"] != "building":
            break
        time.sleep(0.05)
    assert status["state"] == state, status
    return status


class DifferentialCases:
    """A few hundred random queries: the server's lines equal ripgrep's. The subclasses say whether
    the index is built from the tree at start-up, kept from an empty start by inotify, or off."""
    TREE_BEFORE_START = True
    ARGS = ()
    INDEX = "ready"

    @classmethod
    def setUpClass(cls):
        base = tempfile.mkdtemp(prefix="kovo-")
        cls.root = os.path.join(base, "content")
        os.makedirs(cls.root)
        if cls.TREE_BEFORE_START:
            cls.skipped = generate_tree(cls.root, random.Random(29))
        cls.server = Server("--dav-guest", "--file-api", *cls.ARGS, cwd=base)
        cls.addClassCleanup(shutil.rmtree, base, ignore_errors=True)
        cls.addClassCleanup(cls.server.stop)
        if not cls.TREE_BEFORE_START:
            wait_for_index()
            cls.skipped = generate_tree(cls.root, random.Random(29))
        status = wait_for_index(cls.INDEX)
        if cls.INDEX == "ready":
            assert status["files"] > 100 and 0 < status["bytes"] < status["text"], status

    def check(self, query, options, rg_args):
        mine = hits(query, limit=100000, **options)
        self.assertFalse({p for p, _ in mine} & self.skipped, query)
        theirs = rg_hits(self.root, rg_args, self.skipped)
        self.assertEqual(mine, theirs, f"{query!r} {options}: only ours {sorted(mine - theirs)[:5]}, "
                                       f"only ripgrep's {sorted(theirs - mine)[:5]}")

    def test_fixed_strings_match_ripgrep(self):
        rng = random.Random(1)
        queries = ["alpha", "ALPHA", "é", "ß", "😀", "\t", " ", "x" * 20, "σ", "Σ", "ω", "привет", "\\", "\""]
        queries += [random_fixed(rng) for _ in range(200)]
        for i, query in enumerate(queries):
            match_case = i % 3 == 1
            options = {"case": "1"} if match_case else {}
            rg_args = ["--fixed-strings", "-e", query] + ([] if match_case else ["--ignore-case"])
            with self.subTest(query=query, case=match_case):
                self.check(query, options, rg_args)

    def test_regular_expressions_match_ripgrep(self):
        rng = random.Random(2)
        queries = ["^$", "a.*a", "^\\s*$", "x?", "[A-Z][a-z]+Case", "(école|straße)", "\\d+$", "^[^a]"]
        queries += [random_regex(rng) for _ in range(120)]
        for i, query in enumerate(queries):
            match_case = i % 2 == 1
            options = {"regex": "1", **({"case": "1"} if match_case else {})}
            rg_args = ["-e", query] + ([] if match_case else ["--ignore-case"])
            with self.subTest(query=query, case=match_case):
                self.check(query, options, rg_args)

    def test_whole_words_match_ripgrep(self):
        for query in ["alpha", "Beta", "case", "snake", "123", "x", "école", "b"]:
            with self.subTest(query=query):
                self.check(query, {"word": "1"}, ["--fixed-strings", "-w", "--ignore-case", "-e", query])

    def test_found_text_and_columns_point_at_the_match(self):
        lines = {}
        for path in {p for p, _ in hits("é")}:
            with open(os.path.join(self.root, path), encoding="utf-8", newline="") as f:
                lines[path] = f.read().split("\n")
        for o in search("é", limit=100000)[0]:
            line = lines[o["path"]][o["line"] - 1].removesuffix("\r")
            column = o["column"] - 1
            self.assertEqual(line[column:column + 1].lower(), "é", o)
            start, end = o["match"]
            self.assertEqual(o["text"][start:end].lower(), "é", o)
            self.assertLessEqual(len(o["text"]), 300)


class DifferentialIndexBuiltAtStart(DifferentialCases, unittest.TestCase):
    pass


class DifferentialIndexKeptByInotify(DifferentialCases, unittest.TestCase):
    TREE_BEFORE_START = False


class DifferentialWithoutIndex(DifferentialCases, unittest.TestCase):
    ARGS = ("--search-memory", "0")
    INDEX = "off"


class SearchTest(ServerTest):
    ARGS = ("--dav-guest", "--file-api")

    def setUp(self):
        for name in os.listdir(self.content):
            target = os.path.join(self.content, name)
            shutil.rmtree(target) if os.path.isdir(target) and not os.path.islink(target) else os.unlink(target)


class Answers(SearchTest):
    def test_options_scope_and_limit(self):
        os.makedirs(self.path("docs/sub"))
        self.write("top.md", b"Plan\nplanet\nthe plan.\n")
        self.write("docs/a.md", b"plan b\nPLANS\n")
        self.write("docs/sub/c.md", b"a plan\n")
        self.write("docs2.md", b"plan\n")
        # options, expected (path, line) set
        cases = [
            ({}, {("top.md", 1), ("top.md", 2), ("top.md", 3), ("docs/a.md", 1), ("docs/a.md", 2),
                  ("docs/sub/c.md", 1), ("docs2.md", 1)}),
            ({"case": "1"}, {("top.md", 2), ("top.md", 3), ("docs/a.md", 1), ("docs/sub/c.md", 1), ("docs2.md", 1)}),
            ({"word": "1"}, {("top.md", 1), ("top.md", 3), ("docs/a.md", 1), ("docs/sub/c.md", 1), ("docs2.md", 1)}),
            ({"word": "1", "case": "1", "path": "docs"}, {("docs/a.md", 1), ("docs/sub/c.md", 1)}),
            ({"path": "docs/sub/"}, {("docs/sub/c.md", 1)}),
        ]
        for options, expected in cases:
            with self.subTest(options=options):
                self.assertEqual(hits("plan", **options), expected)
        self.assertEqual(hits("^p.an(et|s)?$", regex="1"), {("top.md", 1), ("top.md", 2), ("docs/a.md", 2),
                                                            ("docs2.md", 1)})
        found, done = search("plan", limit="3")
        self.assertEqual((len(found), done["lines"], done["truncated"]), (3, 3, True))
        found, done = search("plan", limit="7")
        self.assertEqual((len(found), done["lines"], done["files"], done["truncated"]), (7, 7, 4, False))

    def test_line_objects_carry_the_line_and_a_long_line_is_cut_around_the_match(self):
        self.write("a.md", "x\r\n\tÉté 😀 plan\r\n".encode() + b"y" * 1000 + b" plan " + b"z" * 1000 + b"\n")
        found, done = search("plan")
        self.assertEqual(found[0], {"path": "a.md", "line": 2, "column": 8, "text": "\tÉté 😀 plan", "match": [7, 11]})
        long = found[1]
        self.assertEqual((long["line"], long["column"]), (3, 1002))
        self.assertEqual(len(long["text"]), 300)
        start, end = long["match"]
        self.assertEqual(long["text"][start:end], "plan")
        self.assertEqual(done, {"done": True, "files": 1, "lines": 2, "truncated": False})

    def test_refusals(self):
        self.write("f.md", b"x\n")
        cases = [
            ("/api/search?q=(a", 400, b"Bad regular expression: missing ): (a", False),
            ("/api/search?regex=1&q=(a", 400, b"Bad regular expression: missing ): (a", True),
            ("/api/search?regex=1&q=a)", 400, b"Bad regular expression: unexpected ): a)", True),
            ("/api/search?q=", 400, b"The search text is empty", True),
            ("/api/search?q=a%0Ab", 400, b"The search text holds a line break", True),
            ("/api/search?q=%FF", 400, b"The search text is not UTF-8", True),
            ("/api/search?q=x&limit=0", 400, b"The limit is not a number from 1", True),
            ("/api/search?q=x&path=missing", 404, b"Not found", True),
            ("/api/search?q=x&path=f.md", 400, b"Not a folder", True),
            ("/api/search?q=x&path=..", 403, b"The path leaves the content directory", True),
            ("/api/find?q=x&limit=x", 400, b"The limit is not a number from 1", True),
        ]
        for target, status, text, refused in cases:
            with self.subTest(target=target):
                res = request("GET", target)
                if not refused:  # a fixed string with a parenthesis is fine
                    self.assertEqual(res.status, 200)
                    continue
                self.assertEqual(res.status, status, res)
                if text:
                    self.assertEqual(res.body, text)

    def test_the_first_lines_go_out_before_the_search_ends(self):
        self.write("0-first.md", b"needle line\n" * 20000)
        self.write("1-next.md", b"needle\n")
        with socket.create_connection((HOST, PORT)) as s:
            s.sendall(b"GET /api/search?q=needle HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            data = b""
            while b"\r\n\r\n" not in data:
                data += s.recv(65536)
            head, rest = data.split(b"\r\n\r\n", 1)
            self.assertIn(b"transfer-encoding: chunked", head.lower())
            while b"\r\n" not in rest:
                rest += s.recv(65536)
            size, rest = rest.split(b"\r\n", 1)
            size = int(size, 16)
            while len(rest) < size:
                rest += s.recv(65536)
        first = rest[:size]
        self.assertTrue(first.startswith(b'{"path":"0-first.md","line":1,'), first[:100])
        self.assertFalse(b'"done"' in first or b"1-next.md" in first, f"{len(first)} bytes in the first piece")


class QuickOpen(SearchTest):
    def test_ranks_word_starts_and_runs_first_then_shorter_paths(self):
        for d in ["docs/notes", "src/readers", "node_modules/x"]:
            os.makedirs(self.path(d))
        for name in ["README.md", "docs/notes/read-me.md", "src/readers/main.cpp", "docs/roadmap.md",
                     "node_modules/x/index.js", "rare-dream.txt", "docs/notes/ReadMe.md"]:
            self.write(name, b"x")
        os.symlink("README.md", self.path("readme-link.md"))
        self.write(TEMP_PREFIX + "readme", b"x")
        self.assertEqual(find("readme"), ["README.md", "docs/notes/ReadMe.md", "docs/notes/read-me.md"])
        self.assertEqual(find("rdm", limit="2"), ["README.md", "docs/roadmap.md"])
        self.assertEqual(find("notes")[0], "docs/notes/")
        self.assertEqual(find("dnr"), ["docs/notes/ReadMe.md", "docs/notes/read-me.md"])
        self.assertEqual(find("zzz"), [])
        self.assertEqual(find(""), [])
        self.assertEqual(find("main cpp"), ["src/readers/main.cpp"])


class Freshness(SearchTest):
    def test_changes_by_another_process_show_in_the_next_search(self):
        os.mkdir(self.path("d"))
        self.write("d/a.md", b"old words\n")
        self.assertEqual(hits("words"), {("d/a.md", 1)})
        self.assertEqual(find("a.md"), ["d/a.md"])
        steps = [
            (lambda: self.write("d/a.md", b"new\nwords\n"), {("d/a.md", 2)}, ["d/a.md"]),
            (lambda: os.rename(self.path("d/a.md"), self.path("d/b.md")), {("d/b.md", 2)}, []),
            (lambda: os.rename(self.path("d"), self.path("e")), {("e/b.md", 2)}, []),
            (lambda: os.rename(self.path("e"), os.path.join(self.server.dir, "out")), set(), []),
            (lambda: os.rename(os.path.join(self.server.dir, "out"), self.path("f")), {("f/b.md", 2)}, []),
            (lambda: os.unlink(self.path("f/b.md")), set(), []),
        ]
        for change, expected, found in steps:
            change()
            self.assertEqual(hits("words"), expected)
            self.assertEqual(find("a.md"), found)

    def test_a_save_through_the_file_api_or_webdav_shows_at_once(self):
        for target, method in [("/api/file?path=s.md", "POST"), ("/dav/s.md", "PUT")]:
            with self.subTest(method=method):
                marker = "marker" + method
                self.assertEqual(request(method, target, body=marker.encode() + b"\n").status // 100, 2)
                self.assertEqual(hits(marker), {("s.md", 1)})


class Overflow(SearchTest):
    def test_changes_past_what_the_watch_can_queue_rebuild_the_index(self):
        with open("/proc/sys/fs/inotify/max_queued_events") as f:
            queued = int(f.read())
        os.mkdir(self.path("many"))
        for i in range(queued + 1000):
            with open(self.path(f"many/{i}.md"), "w") as f:
                f.write(f"line {i}\n")
        status = wait_for_index()
        self.assertEqual(status["files"], queued + 1000)
        self.assertEqual(hits(f"line {queued + 999}"), {(f"many/{queued + 999}.md", 1)})


class MemoryCap(unittest.TestCase):
    def test_past_its_cap_the_index_turns_off_says_why_and_searches_still_answer(self):
        base = tempfile.mkdtemp(prefix="kovo-")
        rng = random.Random(7)
        for i in range(200):
            os.makedirs(os.path.join(base, "content", "d"), exist_ok=True)
            text = "".join(rng.choice("abcdefghijklmnopqrstuvwxyz \n") for _ in range(20000))
            with open(os.path.join(base, "content", "d", f"{i}.txt"), "w") as f:
                f.write(text + ("\nunique marker\n" if i == 150 else ""))
        with Server("--dav-guest", "--file-api", "--search-memory", "1", cwd=base):
            status = wait_for_index("off")
            self.assertEqual(status["reason"], "the index would pass its memory limit")
            found = hits("unique marker")
            self.assertEqual(len(found), 1)
            self.assertEqual(next(iter(found))[0], "d/150.txt")
            self.assertEqual(find("150.txt"), ["d/150.txt"])
        shutil.rmtree(base)


class Access(unittest.TestCase):
    def test_the_same_checks_as_the_file_api(self):
        # server arguments, headers, status
        cases = [
            (("--dav-pass", "pw", "--file-api"), [], 401),
            (("--dav-pass", "pw", "--file-api"), [("Authorization", "Basic YWRtaW46cHc=")], 200),
            (("--dav-guest", "--file-api", "-a", "10.0.0.1"), [], 403),
            (("--dav-guest", "--file-api"), [("Origin", "http://evil.example")], 403),
            (("--dav-guest",), [], 404),
        ]
        for args, headers, status in cases:
            with self.subTest(args=args, headers=headers), Server(*args) as server:
                with open(os.path.join(server.dir, "content", "a.md"), "wb") as f:
                    f.write(b"x\n")
                for target in ["/api/search?q=x", "/api/find?q=a"]:
                    self.assertEqual(request("GET", target, headers=headers).status, status, target)


if __name__ == "__main__":
    unittest.main()
