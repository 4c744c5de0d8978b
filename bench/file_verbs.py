"""The file browser's transfers, one run each: a 1 GiB upload from the page (headless Chromium, the
page's own upload button, one streamed PUT to /dav/) against `curl -T` of the same file to /dav/, with
the browser's RSS growth meanwhile; and a
2 GiB folder downloaded as a zip from GET /api/zip against `zip -0 -r` of the same folder written to
/dev/null, with the server's RSS peak while the archive streams.

    python3 bench/file_verbs.py
    (KOVO_BIN=path/to/kovo_editor_ui; KOVO_NODE_MODULES=node_modules with playwright-core, default the
    release build's; installs zip, curl and chromium when missing)
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

import lib

UPLOAD = 1 << 30
FOLDER_FILES = 16
FOLDER_FILE = 128 << 20
NODE_MODULES = os.environ.get("KOVO_NODE_MODULES", os.path.join(os.path.dirname(lib.KOVO), "web", "node_modules"))

# The page opened, the file chosen with its upload button; done when the page says so.
PAGE_UPLOAD = r"""
const { createRequire } = require('node:module');
const { join } = require('node:path');
const { chromium } = createRequire(join(process.argv[1], 'noop.js'))('playwright-core');
(async () => {
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--headless', '--disable-gpu'] });
  const page = await browser.newPage();
  await page.goto('http://127.0.0.1:8080/');
  await page.waitForSelector('#upload-input', { state: 'attached' });
  console.log('choosing');
  const started = Date.now();
  await page.setInputFiles('#upload-input', process.argv[2]);
  await page.waitForFunction(() => /Uploaded 1 of 1 file/.test(document.getElementById('verb-status').textContent),
    null, { timeout: 600000 });
  console.log(JSON.stringify({ seconds: (Date.now() - started) / 1000 }));
  await browser.close();
})();
"""


def write_random(path, size):
    block = os.urandom(1 << 20)
    with open(path, "wb") as f:
        for _ in range(size >> 20):
            f.write(block)


def timed(cmd, **kw):
    started = time.perf_counter()
    subprocess.run(["taskset", "-c", lib.LOAD_CPUS, *cmd], check=True, **kw)
    return time.perf_counter() - started


def descendants_rss_kib(pid):
    """The resident memory of a process's descendants (the browser's processes), in KiB."""
    children, rss = {}, {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
            with open(f"/proc/{entry}/status") as f:
                rss[int(entry)] = int(next((l.split()[1] for l in f if l.startswith("VmRSS:")), 0))
        except (OSError, ValueError, IndexError):
            continue
        children.setdefault(ppid, []).append(int(entry))
    total, todo = 0, list(children.get(pid, []))
    while todo:
        p = todo.pop()
        total += rss.get(p, 0)
        todo += children.get(p, [])
    return total


def page_upload(source):
    """Seconds the page takes to upload the file, and how much the browser's RSS grew meanwhile (MiB)."""
    node = subprocess.Popen(["taskset", "-c", lib.LOAD_CPUS, "node", "-e", PAGE_UPLOAD, NODE_MODULES, source],
                            stdout=subprocess.PIPE, text=True)
    assert node.stdout.readline().strip() == "choosing"
    before = peak = descendants_rss_kib(node.pid)
    while node.poll() is None:
        peak = max(peak, descendants_rss_kib(node.pid))
        time.sleep(0.1)
    out = node.stdout.read()
    if node.returncode != 0:
        sys.exit("the page's upload failed")
    return json.loads(out.strip().splitlines()[-1])["seconds"], (peak - before) / 1024


def main():
    lib.enter_netns("zip", "curl", "chromium")
    lib.need("zip", "curl", "/usr/bin/chromium", "node")
    base = tempfile.mkdtemp(prefix="kovo-bench-verbs-")
    try:
        source = os.path.join(base, "upload.bin")
        write_random(source, UPLOAD)
        content = os.path.join(base, "content")
        folder = os.path.join(content, "folder")
        os.makedirs(os.path.join(folder, "deep"))
        for i in range(FOLDER_FILES):
            write_random(os.path.join(folder, "deep" if i % 2 else "", f"part {i}.bin"), FOLDER_FILE)
        folder_bytes = FOLDER_FILES * FOLDER_FILE
        server = lib.start_kovo(content, "--file-api")
        try:
            # Warm: the folder and the upload's source in the page cache for every contender.
            subprocess.run(["cat", source, *(os.path.join(d, f) for d, _, fs in os.walk(folder) for f in fs)],
                           stdout=subprocess.DEVNULL, check=True)
            figures = {}
            seconds = timed(["curl", "-s", "-f", "-o", "/dev/null", "-T", source, "http://127.0.0.1:8080/dav/curl.bin"])
            figures["curl -T"] = UPLOAD / seconds / (1 << 20)
            with lib.RssPeak(server) as upload_rss:
                seconds, browser_growth = page_upload(source)
            figures["kovo"] = UPLOAD / seconds / (1 << 20)
            assert os.path.getsize(os.path.join(content, "upload.bin")) == UPLOAD
            os.unlink(os.path.join(content, "upload.bin"))
            os.unlink(os.path.join(content, "curl.bin"))

            print(f"# {lib.load_average()}; {lib.CPUS} CPUs; one run each")
            table = lib.Table(["curl -T", "zip -0 -r"])
            table.row("upload 1 GiB: the page's PUT", "MiB/s", figures, "curl -T", 0.8)
            table.row("  browser RSS growth during the upload", "MiB", {"kovo": browser_growth},
                      ("fixed bound", 256), 1.0, lower_is_better=True)
            table.row("  server RSS growth during the upload", "MiB", {"kovo": upload_rss.peak - upload_rss.before},
                      ("fixed bound", 64), 1.0, lower_is_better=True)

            zipped = {}
            # Both as MiB of the folder's bytes per second; the archive is a little larger.
            with lib.RssPeak(server) as rss:
                out = subprocess.run(["taskset", "-c", lib.LOAD_CPUS, "curl", "-s", "-o", "/dev/null", "-w",
                                      "%{http_code} %{size_download} %{time_total}",
                                      "http://127.0.0.1:8080/api/zip?path=folder"],
                                     capture_output=True, text=True, check=True).stdout.split()
            if out[0] != "200" or int(out[1]) < folder_bytes:
                sys.exit(f"the archive was not whole: {' '.join(out)}")
            zipped["kovo"] = folder_bytes / float(out[2]) / (1 << 20)
            with open(os.devnull, "wb") as null:
                seconds = timed(["zip", "-q", "-0", "-r", "-", "folder"], cwd=content, stdout=null)
            zipped["zip -0 -r"] = folder_bytes / seconds / (1 << 20)
            table.row("zip of a 2 GiB folder from GET /api/zip", "MiB/s", zipped, "zip -0 -r", 0.8)
            table.row("  server RSS growth while it streams", "MiB", {"kovo": rss.peak - rss.before},
                      ("fixed bound", 64), 1.0, lower_is_better=True)
        finally:
            server.stop()
    finally:
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    main()
