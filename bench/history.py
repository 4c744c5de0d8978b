"""Earlier versions: saves over existing names with the version store on against --no-history, on one
file system (the store beside the content directory, so each version is a hard link of the old file).

PUT /dav/ of 4 KiB and POST /api/file of 4 KiB, each over a set of 1000 existing names (wrk, 32
connections); per save, the bytes the server process had written to storage (write_bytes less
cancelled_write_bytes of /proc/PID/io, taken after a sync), and the bytes the block device under the
content directory took in the same time (its sectors written, journal and metadata included). The
device counts every writer of it, so that row means something only on a device of its own, say an
ext4 image mounted by loop as KOVO_BENCH_DIR. Rounds alternate the two.

Metadata the process dirties counts in its write_bytes only on a file system without a journal; with a
journal, the journal's thread writes it.

    python3 bench/history.py [rounds]    (KOVO_BIN=path/to/kovo_editor_ui, KOVO_BENCH_DIR=/var/tmp)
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


def device_bytes(path):
    """Bytes written so far to the block device holding `path`; None when it is no block device."""
    st = os.stat(path)
    try:
        with open(f"/sys/dev/block/{os.major(st.st_dev)}:{os.minor(st.st_dev)}/stat") as f:
            return int(f.read().split()[6]) * 512
    except OSError:
        return None


def measure(content, mode, method, prefix):
    """(saves per second, bytes written per save, device bytes per save or None) of one run on a fresh server."""
    home = tempfile.mkdtemp(prefix="kovo-bench-history-", dir=os.path.dirname(content))
    args = ("--no-history",) if mode == "off" else ("--history-dir", os.path.join(home, "store"))
    proc = lib.start_kovo(content, "--file-api", *args)
    try:
        lua = WRK_OVER.format(method=method, prefix=prefix, names=NAMES)
        lib.wrk(f"http://127.0.0.1:8080{prefix}0", conns=CONNS, seconds=1, lua=lua)  # warm up
        before = written_bytes(proc.proc.pid)
        device_before = device_bytes(content)
        count, elapsed = lib.wrk_count(f"http://127.0.0.1:8080{prefix}0", conns=CONNS, seconds=SECONDS, lua=lua)
        after = written_bytes(proc.proc.pid)
        device_after = device_bytes(content)
    finally:
        proc.stop()
        shutil.rmtree(home, ignore_errors=True)
    per_save = lambda a, b: (a - b) / count if count else 0.0
    device = per_save(device_after, device_before) if device_before is not None else None
    return (count / elapsed if elapsed else 0.0), per_save(after, before), device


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
            device_per = {"on": [], "off": []}
            for _ in range(ROUNDS):
                for mode in ("on", "off"):
                    rate, per_save, device = measure(content, mode, method, prefix)
                    rates[mode].append(rate)
                    bytes_per[mode].append(per_save)
                    if device is not None:
                        device_per[mode].append(device)
            table.row(name, "req/s", {"kovo": lib.median(rates["on"]), "off": lib.median(rates["off"])}, "off", 0.95)
            table.row(name + ": bytes per save", "B", {"kovo": lib.median(bytes_per["on"]),
                                                       "off": lib.median(bytes_per["off"])}, "off", 1.0,
                      lower_is_better=True)
            if device_per["on"] and device_per["off"]:
                table.row(name + ": device bytes per save", "B", {"kovo": lib.median(device_per["on"]),
                                                                  "off": lib.median(device_per["off"])}, "off", 1.0,
                          lower_is_better=True)
    finally:
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    main()
