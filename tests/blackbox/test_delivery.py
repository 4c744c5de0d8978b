"""First run and delivery: a missing content directory is made at start-up; the embedded files go out
compressed as the client accepts them, decode to their sources, and answer revalidation with 304."""
import os
import subprocess
import tempfile
import unittest

from harness import HOST, PORT, Server, ServerTest, request, run

MANIFEST = os.environ.get("KOVO_ASSET_MANIFEST",
                          os.path.join(os.path.dirname(__file__), "../../build/generated/embedded_files.txt"))


def sources():
    """name -> bytes of every embedded file, from the list the build made."""
    files = {}
    with open(MANIFEST) as f:
        for line in f:
            name, path = line.rstrip("\n").split("\t")
            with open(path, "rb") as src:
                files[name] = src.read()
    return files


def curl(target, *options, h2=False):
    """(headers as a lower-cased dict, body decoded by curl) of one GET through curl."""
    with tempfile.TemporaryDirectory() as tmp:
        head, body = os.path.join(tmp, "h"), os.path.join(tmp, "b")
        cmd = ["curl", "-sS", "-D", head, "-o", body, *options, f"http://{HOST}:{PORT}{target}"]
        if h2:
            cmd.insert(1, "--http2-prior-knowledge")
        subprocess.run(cmd, check=True, timeout=30)
        with open(head, "rb") as f:
            lines = f.read().decode("latin-1").split("\r\n")
        fields = {}
        for line in lines[1:]:
            if ":" in line:
                k, v = line.split(":", 1)
                fields.setdefault(k.strip().lower(), v.strip())
        fields[":status"] = lines[0].split(" ")[1]
        with open(body, "rb") as f:
            return fields, f.read()


class FirstRun(unittest.TestCase):
    def test_missing_content_directory_is_made_with_its_parents(self):
        with Server("--dav-guest", "-c", "./home/me/notes") as s:
            self.assertIn("Content directory: ./home/me/notes (created)\n", s.stdout.decode())
            self.assertTrue(os.path.isdir(os.path.join(s.dir, "home/me/notes")))
            self.assertEqual(request("PUT", "/dav/first.md", body=b"first").status, 201)
            self.assertEqual(request("PROPFIND", "/dav/", [("Depth", "1")]).status, 207)
            cwd = s.dir
            s.owns_dir = False
        try:
            with Server("--dav-guest", "-c", "./home/me/notes", cwd=cwd) as again:
                self.assertIn("Content directory: ./home/me/notes\n", again.stdout.decode())
                self.assertEqual(request("GET", "/dav/first.md").body, b"first")
        finally:
            subprocess.run(["rm", "-rf", cwd], check=True)

    def test_what_is_no_directory_fails_before_the_banner(self):
        home = tempfile.mkdtemp(prefix="kovo-")
        with open(os.path.join(home, "file"), "w") as f:
            f.write("kept")
        os.symlink("nowhere", os.path.join(home, "dangling"))
        for path, number in (("file", b"20"), ("file/notes", b"20"), ("dangling", b"2")):
            res = run("--dav-guest", "-c", path, env={"HOME": home}, cwd=home)
            self.assertEqual(res.returncode, 1, path)
            self.assertEqual(res.stdout, b"", path)
            self.assertTrue(res.stderr.startswith(b"Error: ") and res.stderr.count(b"\n") == 1, res.stderr)
            self.assertIn(number, res.stderr, path)
        with open(os.path.join(home, "file")) as f:
            self.assertEqual(f.read(), "kept")
        self.assertFalse(os.path.exists(os.path.join(home, "nowhere")))


class Compressed(ServerTest):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.files = sources()

    def test_every_file_decodes_to_its_source_in_each_coding(self):
        offered = [("br", "br"), ("gzip", "gzip"), ("gzip;q=0, br;q=0", None), ("identity", None)]
        for name, original in self.files.items():
            for h2 in (False, True):
                tags = set()
                for accept, coding in offered:
                    with self.subTest(name=name, accept=accept, h2=h2):
                        head, body = curl("/" + name, "--compressed", "-H", f"accept-encoding: {accept}", h2=h2)
                        self.assertEqual(head[":status"], "200")
                        self.assertEqual(head.get("content-encoding"), coding)
                        self.assertIn("accept-encoding", head.get("vary"))
                        self.assertEqual(body, original)
                        tags.add(head["etag"])
                self.assertEqual(len(tags), 3, name)  # one strong tag per form

    def test_head_announces_what_get_sends(self):
        for accept in ("br", "gzip", ""):
            get = request("GET", "/index.html", [("Accept-Encoding", accept)])
            head = request("HEAD", "/index.html", [("Accept-Encoding", accept)])
            self.assertEqual(head.body, b"")
            for field in ("content-length", "content-encoding", "etag", "vary", "cache-control"):
                self.assertEqual(head.header(field), get.header(field), (accept, field))
            self.assertEqual(int(get.header("content-length")), len(get.body))

    def test_range_gets_the_file_itself(self):
        res = request("GET", "/index2.html", [("Accept-Encoding", "br, gzip"), ("Range", "bytes=0-9")])
        self.assertIsNone(res.header("content-encoding"))
        self.assertEqual(res.body, self.files["index2.html"])

    def test_revalidation_answers_304_for_the_tag_of_the_form_sent(self):
        for target in ("/", "/edit", "/editor-component.bundle.js", "/vendor/bootstrap/5.3.2/bootstrap.min.css"):
            for accept in ("br", "gzip", ""):
                first = request("GET", target, [("Accept-Encoding", accept)])
                tag = first.header("etag")
                again = request("GET", target, [("Accept-Encoding", accept), ("If-None-Match", tag)])
                self.assertEqual(again.status, 304, (target, accept))
                self.assertEqual(again.body, b"")
                self.assertEqual(again.header("etag"), tag)
                other = "gzip" if accept == "br" else "br"
                self.assertEqual(request("GET", target, [("Accept-Encoding", other), ("If-None-Match", tag)]).status,
                                 200, (target, accept))

    def test_versioned_vendor_files_are_immutable_and_pages_kept_an_hour(self):
        for name in self.files:
            res = request("HEAD", "/" + name)
            versioned = name.startswith("vendor/")
            self.assertEqual(res.header("cache-control"),
                             "public, max-age=31536000, immutable" if versioned else "public, max-age=3600", name)
        for target in ("/", "/edit"):
            self.assertEqual(request("GET", target).header("cache-control"), "public, max-age=3600")


if __name__ == "__main__":
    unittest.main()
