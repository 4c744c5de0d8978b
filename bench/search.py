"""Text search and quick open on this server against ripgrep over the same generated tree, page cache warm.

Per query, the time to the whole answer (GET /api/search read to the end) against the same search by
`rg` (its lines read from a pipe): p50 and p95 over the rounds, for 20 fixed strings of varied rarity and
5 regular expressions; the server's time to its first line. The answer is what the page gets (the API's
default limit of 10,000 lines, where the server stops early); its p50 with every line (limit 100,000)
is shown beside it, as ripgrep always reads the whole tree. Then the index's build time, its
memory (the server's count, and the process's RSS), the time from a save to its line being found, and
quick open per keystroke (GET /api/find while a name is typed).

    python3 bench/search.py [files [MiB [rounds]]]     (default: 10000 files, 100 MiB, 10 rounds)
    (KOVO_BIN=path/to/kovo_editor_ui; KOVO_SEARCH_TREES=DIR keeps the generated trees there for the next
    run; installs ripgrep when missing)
"""
import http.client
import itertools
import json
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.parse

import lib

FILES = int(sys.argv[1]) if len(sys.argv) > 1 else 10_000
MIB = int(sys.argv[2]) if len(sys.argv) > 2 else 100
ROUNDS = int(sys.argv[3]) if len(sys.argv) > 3 else 10
RG = ["rg", "--no-ignore", "--hidden", "--no-follow", "-n", "--max-filesize", "8M"]
VOCABULARY = 30_000


def word(rank):
    """A made-up word per rank, the same on every run: letters weighted as in English text, 2 to 11 of
    them, frequent words short, so that trigrams are about as varied as in prose."""
    rng = random.Random(rank)
    letters = "etaoinshrdlcumwfgypbvkjxqz"
    weights = [12.7, 9.1, 8.2, 7.5, 7.0, 6.7, 6.3, 6.1, 6.0, 4.3, 4.0, 2.8, 2.8, 2.4, 2.4, 2.2, 2.0, 2.0, 1.9,
               1.5, 1.0, 0.8, 0.2, 0.2, 0.1, 0.1]
    length = min(11, 2 + int(rng.expovariate(1 / (1 + rank ** 0.25))))
    return "".join(rng.choices(letters, weights, k=length))


def generate(root, rng):
    """FILES files of MIB in all, in folders of 100: lines of 4 to 14 words drawn with Zipf-like
    frequencies, taken from a pool of such lines (so that a GiB is written in a minute, not half an hour)."""
    words = [word(r) for r in range(VOCABULARY)]
    ranks = rng.choices(range(VOCABULARY), cum_weights=list(itertools.accumulate(1 / (r + 1) for r in range(VOCABULARY))),
                        k=4_000_000)
    lines, at = [], 0
    while at + 14 < len(ranks):
        count = rng.randint(4, 14)
        line = " ".join(words[r] for r in ranks[at:at + count])
        at += count
        lines.append(line.capitalize() + "." if rng.random() < 0.2 else line)
    size = MIB * 1024 * 1024 // FILES
    per_file = max(1, size // (sum(map(len, lines[:1000])) // 1000 + 1))
    for i in range(FILES):
        folder = os.path.join(root, f"d{i // 100:04d}")
        os.makedirs(folder, exist_ok=True)
        text = "\n".join(rng.choices(lines, k=per_file))
        if i % 1000 == 7:
            text += "\nneedle-in-a-haystack %d" % i
        with open(os.path.join(folder, f"note-{i:06d}.md"), "w") as f:
            f.write(text + "\n")


def tree():
    """The generated tree: made once into $KOVO_SEARCH_TREES/<files>-<MiB> and kept for the next run when
    that is set (outside the repository), else in a temporary folder removed at the end."""
    keep = os.environ.get("KOVO_SEARCH_TREES")
    base = os.path.join(keep, f"{FILES}-{MIB}") if keep else tempfile.mkdtemp(prefix="kovo-bench-search-")
    root = os.path.join(base, "content")
    if not os.path.exists(os.path.join(base, "complete")):
        shutil.rmtree(root, ignore_errors=True)
        os.makedirs(root)
        generate(root, random.Random(29))
        open(os.path.join(base, "complete"), "w").close()
    return base, root, not keep


def fixed_queries():
    """20 fixed strings from common to absent: words by rank, two-word phrases, a planted marker."""
    ranks = [60, 120, 300, 700, 1500, 3000, 6000, 12000, 20000, 29000]
    words = [word(r) if len(word(r)) >= 4 else word(r) + " " + word(r + 1) for r in ranks]
    return words + [word(200) + " " + word(201), word(5000)[:5], word(30).capitalize(), "needle-in-a-haystack",
                    "needle-in-a-haystack 7007", "zzqx absent", word(25000).upper(), "haystack 1", word(90) + " " + word(91)[:1],
                    word(1000) + " " + word(2)[:2]]


REGEXES = [r"needle-in-a-\w+ \d+7$", r"^[A-Z][a-z]+ [a-z]{3} ", r"(oe|ea)[a-z]{6}s\b", r"\b[a-z]{22,}\b", r"haystack [0-9]{4}"]


def search_once(query, regex, limit=None):
    """One answer read to its end: (seconds to the end, seconds to the first line, lines, the "done" object).
    Without `limit`, the API's default (what the page asks for)."""
    params = {"q": query}
    if limit:
        params["limit"] = str(limit)
    if regex:
        params["regex"] = "1"
    conn = http.client.HTTPConnection("127.0.0.1", 8080, timeout=120)
    began = time.perf_counter()
    conn.request("GET", "/api/search?" + urllib.parse.urlencode(params))
    res = conn.getresponse()
    head = res.readline()
    first = time.perf_counter() - began
    body = head + res.read()
    total = time.perf_counter() - began
    last = body.rstrip(b"\n").rsplit(b"\n", 1)[-1]
    done = json.loads(last)
    lines = done["lines"]
    conn.close()
    return total, first, lines, done


def rg_once(query, regex, root):
    args = RG + ([] if regex else ["--fixed-strings"]) + ["--ignore-case", "-e", query, "."]
    began = time.perf_counter()
    out = subprocess.run(args, cwd=root, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout
    return time.perf_counter() - began, out.count(b"\n")


def p(values, q):
    values = sorted(values)
    return values[min(len(values) - 1, int(round(q * (len(values) - 1))))]


def get_json(target):
    conn = http.client.HTTPConnection("127.0.0.1", 8080, timeout=60)
    conn.request("GET", target)
    body = conn.getresponse().read()
    conn.close()
    return json.loads(body)


def main():
    lib.enter_netns("ripgrep")
    lib.need("rg", lib.KOVO)
    # The server on the CPUs this run may use (as ripgrep), not on the fixed set other benchmarks pin.
    cpus = sorted(os.sched_getaffinity(0))
    lib.SERVER_CPUS = ",".join(map(str, cpus))
    base, root, temporary = tree()
    text_bytes = sum(os.path.getsize(os.path.join(d, f)) for d, _, fs in os.walk(root) for f in fs)
    print(f"tree: {FILES:,} files, {text_bytes / 2**20:,.0f} MiB, {ROUNDS} rounds per query, "
          f"{len(cpus)} of {lib.CPUS} CPUs; {lib.load_average()}", flush=True)
    for _ in range(2):  # the page cache warm for both
        subprocess.run(RG + ["--fixed-strings", "-c", "warm-the-cache", "."], cwd=root, stdout=subprocess.DEVNULL)

    began = time.perf_counter()
    server = lib.start_kovo(root, "--file-api")
    try:
        while get_json("/api/search-status")["state"] == "building":
            time.sleep(0.02)
        build = time.perf_counter() - began
        status = get_json("/api/search-status")
        rss = server.rss_kib() / 1024
        print(f"index: {status['state']} after {build:.2f} s; {status['bytes'] / 2**20:.1f} MiB counted "
              f"({100 * status['bytes'] / max(1, status['text']):.1f} % of {status['text'] / 2**20:.0f} MiB of text); "
              f"server RSS {rss:.0f} MiB", flush=True)

        # "kovo": what the page gets (the API's default limit, 10,000 lines); "all": every line (limit
        # 100,000), as ripgrep gives them.
        print()
        print("| query | lines | kovo p50 ms | kovo p95 ms | first line p50 ms | all lines p50 ms | rg p50 ms | "
              "rg p95 ms | p50 × | p95 × | all p50 × |")
        print("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
        ratios50, ratios95, ratios_all = [], [], []
        for query, regex in [(q, False) for q in fixed_queries()] + [(r, True) for r in REGEXES]:
            search_once(query, regex)
            rg_once(query, regex, root)
            ours, firsts, alls, theirs = [], [], [], []
            for _ in range(ROUNDS):
                total, first, lines, done = search_once(query, regex)
                ours.append(total)
                firsts.append(first)
                total, _, all_lines, all_done = search_once(query, regex, 100_000)
                alls.append(total)
                took, rg_lines = rg_once(query, regex, root)
                theirs.append(took)
            note = " truncated" if done["truncated"] else ""
            if all_lines != rg_lines:
                note += f" (all {all_lines:,}{' truncated' if all_done['truncated'] else ''}; rg {rg_lines:,})"
            r50, r95, r_all = p(theirs, .5) / p(ours, .5), p(theirs, .95) / p(ours, .95), p(theirs, .5) / p(alls, .5)
            ratios50.append(r50)
            ratios95.append(r95)
            ratios_all.append(r_all)
            label = ("/" + query + "/") if regex else repr(query)
            print(f"| {label.replace('|', chr(92) + '|')} | {lines:,}{note} | {p(ours, .5) * 1e3:.1f} | "
                  f"{p(ours, .95) * 1e3:.1f} | {p(firsts, .5) * 1e3:.1f} | {p(alls, .5) * 1e3:.1f} | "
                  f"{p(theirs, .5) * 1e3:.1f} | {p(theirs, .95) * 1e3:.1f} | {r50:.1f} | {r95:.1f} | {r_all:.1f} |",
                  flush=True)
        print(f"\nmedian speed-up over the 25 queries: p50 {statistics.median(ratios50):.1f}×, "
              f"p95 {statistics.median(ratios95):.1f}×, every line p50 {statistics.median(ratios_all):.1f}×; "
              f"{lib.load_average()}")

        # From a save (by another process) to its line in an answer.
        found = []
        for i in range(20):
            marker = f"freshmarker{i}x{random.randrange(10**9)}"
            path = os.path.join(root, f"d{i:04d}", "fresh.md")
            with open(path, "w") as f:
                f.write("a new line with " + marker + "\n")
            began = time.perf_counter()
            while search_once(marker, False)[2] == 0:
                pass
            found.append(time.perf_counter() - began)
            os.remove(path)
        print(f"save to found: p50 {p(found, .5) * 1e3:.1f} ms, p95 {p(found, .95) * 1e3:.1f} ms")

        # Quick open: a name typed key by key.
        keys = []
        for name in ["note-004217", "d0042note", "hays", "n0099", "d12/note-1"]:
            for k in range(1, len(name) + 1):
                began = time.perf_counter()
                get_json("/api/find?limit=50&q=" + urllib.parse.quote(name[:k]))
                keys.append(time.perf_counter() - began)
        print(f"quick open per keystroke over {FILES:,} files: p50 {p(keys, .5) * 1e3:.1f} ms, "
              f"p95 {p(keys, .95) * 1e3:.1f} ms; {lib.load_average()}")
    finally:
        server.stop()
        if temporary:
            shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    main()
