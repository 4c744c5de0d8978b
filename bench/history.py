"""Earlier versions: saves over existing names with the version store on against --no-history, on one
file system (the store beside the content directory, so each version is a hard link of the old file).

PUT /dav/ of 4 KiB and POST /api/file of 4 KiB, each over a set of 1000 existing names (wrk, 32
connections); per save, the bytes the server process had written to storage (write_bytes less
cancelled_write_bytes of /proc/PID/io, taken after a sync). Rounds alternate the two.

    python3 bench/history.py [rounds]    (KOVO_BIN=path/to/kovo_editor_ui)
"""
import os
import shutil
import subprocess
import sys
import tempfile

import lib

ROUNDS = int(sys.argv[1]) if len(sys.argv) > 1 else 3
NAMES = 1000
CONNS = 32
SECONDS = 5

# Over the existing names f-0 .. f-999 in turn, each connection starting elsewhere.
WRK_OVER = lib.WRK_NUMBERED_WRITES.format(method="{method}", name='"{prefix}" .. ((id * 97 + counter) % {names})')

WORKLOADS = {
    "PUT 4 KiB over existing names": ("PUT", "/dav/f-"),
    "POST /api/file 4 KiB over existing names": ("POST", "/api/file?path=f-"),
}


def written_bytes(pid):
    """Bytes the process sent to storage, less those it dirtied and then truncated away before writeback."""
    subprocess.run(["sync"], check=True)
    fields = dict(line.split(": ") for line in open(f"/proc/{pid}/io").read().splitlines())
    return int(fields["write_bytes"]) - int(fields["cancelled_write_bytes"])


def measure(content, mode, method, prefix):
    """(saves per second, bytes written per save) of one run on a fresh server."""
    home = tempfile.mkdtemp(prefix="kovo-bench-history-", dir=os.path.dirname(content))
    args = ("--no-history",) if mode == "off" else ("--history-dir", os.path.join(home, "store"))
    proc = lib.start_kovo(content, "--file-api", *args)
    try:
        lua = WRK_OVER.format(method=method, prefix=prefix, names=NAMES)
        lib.wrk(f"http://127.0.0.1:8080{prefix}0", conns=CONNS, seconds=1, lua=lua)  # warm up
        before = written_bytes(proc.proc.pid)
        count, elapsed = lib.wrk_count(f"http://127.0.0.1:8080{prefix}0", conns=CONNS, seconds=SECONDS, lua=lua)
        after = written_bytes(proc.proc.pid)
    finally:
        proc.stop()
        shutil.rmtree(home, ignore_errors=True)
    return (count / elapsed if elapsed else 0.0), ((after - before) / count if count else 0.0)


def main():
    lib.enter_netns("wrk")
    lib.need("wrk")
    base = tempfile.mkdtemp(prefix="kovo-bench-history-", dir=os.environ.get("KOVO_BENCH_DIR", "/var/tmp"))
    content = os.path.join(base, "content")
    os.makedirs(content)
    for i in range(NAMES):
        with open(os.path.join(content, f"f-{i}"), "wb") as f:
            f.write(b"k" * 4096)
    table = lib.Table(["off"])
    try:
        for name, (method, prefix) in WORKLOADS.items():
            rates = {"on": [], "off": []}
            bytes_per = {"on": [], "off": []}
            for _ in range(ROUNDS):
                for mode in ("on", "off"):
                    rate, per_save = measure(content, mode, method, prefix)
                    rates[mode].append(rate)
                    bytes_per[mode].append(per_save)
            table.row(name, "req/s", {"kovo": lib.median(rates["on"]), "off": lib.median(rates["off"])}, "off", 0.95)
            table.row(name + ": bytes per save", "B", {"kovo": lib.median(bytes_per["on"]),
                                                       "off": lib.median(bytes_per["off"])}, "off", 1.0,
                      lower_is_better=True)
    finally:
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    main()
