"""Real WebDAV clients against the real server: litmus, rclone and cadaver."""
import hashlib
import os
import random
import re
import shutil
import subprocess
import tempfile
import unittest

from harness import ServerTest

URL = "http://127.0.0.1:8080/dav/"

# litmus tests whose expectations differ from what this server answers by design: it stores no dead
# properties (PROPPATCH of custom properties answers 501, so reading them back finds nothing), and its
# accept-all lock manager never refuses a request because of a lock.
EXPECTED_LITMUS_FAILURES = {
    "props": {"propset", "propmanyns", "propget"},
    "locks": {"notowner_modify", "notowner_lock", "owner_modify", "cond_put_corrupt_token"},
}


class Litmus(ServerTest):
    def test_litmus_suites(self):
        # litmus writes its debug.log and child.log into its working directory.
        res = subprocess.run(["litmus", "-k", URL], capture_output=True, text=True, timeout=300, cwd=self.server.dir,
                             env=dict(os.environ, TESTS="basic copymove props locks http"))
        out = res.stdout
        suite_of = {}
        current = None
        for line in out.splitlines():
            m = re.match(r"-> running `(\w+)'", line)
            if m:
                current = m.group(1)
            m = re.search(r"\d+\.\s+(\w+)\.+\s*FAIL", line)
            if m:
                suite_of.setdefault(current, set()).add(m.group(1))
        unexpected = {s: sorted(t - EXPECTED_LITMUS_FAILURES.get(s, set())) for s, t in suite_of.items()}
        unexpected = {s: t for s, t in unexpected.items() if t}
        self.assertEqual(unexpected, {}, out[-4000:])
        self.assertEqual(len(re.findall(r"<- summary for", out)), 5, out[-2000:])
        print("\nlitmus failures (expected by design):", {s: sorted(t) for s, t in suite_of.items()})


def tree(root, count=300):
    rnd = random.Random(7)
    for i in range(count):
        sub = os.path.join(root, f"d{i % 7}", f"e{i % 3}")
        os.makedirs(sub, exist_ok=True)
        with open(os.path.join(sub, f"f{i}.txt"), "wb") as f:
            f.write(rnd.randbytes(rnd.randint(0, 200_000)))


def digests(root):
    out = {}
    for base, _, files in os.walk(root):
        for name in files:
            path = os.path.join(base, name)
            with open(path, "rb") as f:
                out[os.path.relpath(path, root)] = hashlib.sha256(f.read()).hexdigest()
    return out


class Rclone(ServerTest):
    def rclone(self, *args):
        env = dict(os.environ, RCLONE_CONFIG_K_TYPE="webdav", RCLONE_CONFIG_K_URL=URL, RCLONE_CONFIG_K_VENDOR="other",
                   RCLONE_CONFIG=os.path.join(self.server.dir, "rclone.conf"))
        res = subprocess.run(["rclone", *args], capture_output=True, text=True, timeout=300, env=env)
        self.assertEqual(res.returncode, 0, res.stderr[-3000:])
        return res

    def test_copy_sync_check_both_ways(self):
        local = tempfile.mkdtemp(prefix="kovo-rclone-")
        back = tempfile.mkdtemp(prefix="kovo-rclone-back-")
        try:
            tree(local)
            self.rclone("copy", local, "k:tree")
            self.assertEqual(digests(os.path.join(self.content, "tree")), digests(local))
            self.rclone("check", local, "k:tree", "--download")
            os.remove(os.path.join(local, "d0", "e0", "f0.txt"))
            with open(os.path.join(local, "d1", "new.txt"), "wb") as f:
                f.write(b"new file")
            self.rclone("sync", local, "k:tree")
            self.assertEqual(digests(os.path.join(self.content, "tree")), digests(local))
            self.rclone("copy", "k:tree", back)
            self.assertEqual(digests(back), digests(local))
            self.rclone("check", back, "k:tree", "--download")
        finally:
            shutil.rmtree(local)
            shutil.rmtree(back)


class Cadaver(ServerTest):
    def test_scripted_session(self):
        work = tempfile.mkdtemp(prefix="kovo-cadaver-")
        with open(os.path.join(work, "note.md"), "w") as f:
            f.write("# plan\n")
        script = "\n".join(["mkcol docs", "cd docs", "put note.md", "ls", "copy note.md copy.md",
                            "move copy.md moved.md", "get moved.md back.md", "delete note.md", "ls", "quit", ""])
        res = subprocess.run(["cadaver", URL], input=script, capture_output=True, text=True, cwd=work, timeout=60,
                             env=dict(os.environ, HOME=work))
        self.assertNotIn("failed", res.stdout.lower(), res.stdout)
        with open(os.path.join(work, "back.md")) as f:
            self.assertEqual(f.read(), "# plan\n")
        self.assertEqual(sorted(os.listdir(os.path.join(self.content, "docs"))), ["moved.md"])
        shutil.rmtree(work)


if __name__ == "__main__":
    unittest.main()
