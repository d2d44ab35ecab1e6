#!/usr/bin/env python3
"""The poll phase of the benchmark: what watching by scanning costs.

frelvo runs with the poll key on generated trees of 1,000, 20,000 and
100,000 files (20 files to a directory, in two levels) and a trivial build
(true). Measured: the CPU time of one scan (the tool's CPU over idle seconds,
divided by the scans in them) split into user and kernel time, the resident
set after start-up with poll and with inotify, detection latency (a write to
main.go until "modified file: ./main.go" reaches the tool's standard error)
at a 500 ms interval, and idle CPU at 500 ms. Writes its section of
docs/benchmarks.md and docs/bench/poll.json. Run through bench/bench.sh.
"""

import argparse
import json
import os
import random
import shutil
import statistics
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench  # noqa: E402  (the report helpers)

FILES_PER_DIR = 20
INTERVAL_MS = 500
START = "<!-- poll:start -->"
END = "<!-- poll:end -->"


def make_tree(root, files):
    """files files: main.go on top, the rest 20 to a directory in two levels."""
    stamp = os.path.join(root, ".complete")
    if os.path.exists(stamp):
        return
    shutil.rmtree(root, ignore_errors=True)
    os.makedirs(root)
    with open(os.path.join(root, "main.go"), "w") as f:
        f.write("package main\n")
    dirs = max(1, (files - 1) // FILES_PER_DIR)
    top = max(1, int(round(dirs**0.5)))
    made = 1
    d = 0
    while made < files:
        t, c = divmod(d, top)
        path = os.path.join(root, f"p{t:04d}", f"q{c:04d}")
        os.makedirs(path, exist_ok=True)
        for i in range(min(FILES_PER_DIR, files - made)):
            with open(os.path.join(path, f"f{i:02d}.go"), "w") as f:
                f.write("package q // %08d\n" % made)
            made += 1
        d += 1
    open(stamp, "w").close()


def count_dirs(root):
    return sum(1 for _ in os.walk(root))


def cpu_ticks(pid):
    """User and system time of all the process's threads, in clock ticks."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]), int(fields[12])


def rss_kib(pid, field="VmRSS"):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


class Tool:
    """frelvo run in root, its standard error read line by line with arrival times."""

    def __init__(self, frelvo, root, poll, removals=False):
        with open(os.path.join(root, ".frelvo.toml"), "w") as f:
            f.write(f'buildcmd = "/bin/true"\nexcludedir = [".git", "tmp"]\nprojectdir = "{root}"\n'
                    f'runcmd = "/bin/sleep 100000"\n')
            if poll:
                f.write(f'poll = "{poll}"\n')
            if removals:
                f.write('removals = true\n')
        self.lines = []  # (monotonic ns, text)
        self.cv = threading.Condition()
        self.proc = subprocess.Popen([frelvo, "run"], cwd=root, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                     start_new_session=True, env=dict(os.environ, PWD=root))
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for raw in self.proc.stderr:
            t = time.monotonic_ns()
            with self.cv:
                self.lines.append((t, raw.decode(errors="replace")))
                self.cv.notify_all()

    def wait_line(self, needle, after, timeout):
        """Arrival time of the first line holding needle among those from index after on."""
        deadline = time.monotonic() + timeout
        with self.cv:
            while True:
                for t, text in self.lines[after:]:
                    if needle in text:
                        return t
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self.cv.wait(left)

    def mark(self):
        with self.cv:
            return len(self.lines)

    def stop(self):
        if self.proc.pid > 0:
            try:
                os.killpg(self.proc.pid, 9)
            except ProcessLookupError:
                pass
        self.proc.wait()


def append(path):
    with open(path, "a") as f:
        f.write("// x\n")


def last_file(root):
    """A file in the directory that the walk registers last."""
    d = root
    while True:
        subs = sorted(e.name for e in os.scandir(d) if e.is_dir())
        if not subs:
            return os.path.join(d, sorted(os.listdir(d))[0])
        d = os.path.join(d, subs[-1])


def wait_watched(tool, root, timeout=120):
    """Writes a file of the last directory registered until the write is
    reported: the whole tree is watched (and scanned once)."""
    probe = last_file(root)
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        at = tool.mark()
        append(probe)
        if tool.wait_line("modified file: " + probe, at, 2.0):
            time.sleep(0.3)  # the cycle ends
            return True
    return False


def floor(a, root):
    """bench/scan_floor.c on the tree: CPU ms per pass of the bare system calls."""
    out = subprocess.run([a.floor, root, "10", os.path.join(root, "main.go")], capture_output=True,
                         text=True, check=True).stdout
    got = dict(line.split("\t") for line in out.splitlines())
    return {"floor_list_ms": float(got["getdents64 only"]), "floor_fstatat_ms": float(got["getdents64 + fstatat"]),
            "floor_statx_ms": float(got["getdents64 + statx"]), "one_fstatat_us": float(got["one fstatat, us"])}


def measure(a, root, files):
    res = {"files": files, "dirs": count_dirs(root)}
    res.update(floor(a, root))
    # inotify, for the resident set beside it.
    tool = Tool(a.frelvo, root, None)
    try:
        if wait_watched(tool, root):
            res["rss_inotify_kib"] = rss_kib(tool.proc.pid)
            res["rss_inotify_anon_kib"] = rss_kib(tool.proc.pid, "RssAnon")
    finally:
        tool.stop()
    tool = Tool(a.frelvo, root, f"{INTERVAL_MS}ms")
    try:
        if not wait_watched(tool, root):
            res["error"] = "never reported a write"
            return res
        res["rss_kib"] = rss_kib(tool.proc.pid)
        res["rss_anon_kib"] = rss_kib(tool.proc.pid, "RssAnon")
        res["rss_file_kib"] = rss_kib(tool.proc.pid, "RssFile")
        hz = os.sysconf("SC_CLK_TCK")
        u0, s0 = cpu_ticks(tool.proc.pid)
        t0 = time.monotonic()
        time.sleep(a.idle)
        u1, s1 = cpu_ticks(tool.proc.pid)
        wall = time.monotonic() - t0
        scans = wall / (INTERVAL_MS / 1000)
        res["idle_s"] = wall
        res["scan_cpu_ms"] = ((u1 - u0) + (s1 - s0)) * 1000 / hz / scans
        res["scan_user_ms"] = (u1 - u0) * 1000 / hz / scans
        res["scan_sys_ms"] = (s1 - s0) * 1000 / hz / scans
        res["idle_cpu_pct"] = ((u1 - u0) + (s1 - s0)) / hz / wall * 100
        res["rss_after_idle_kib"] = rss_kib(tool.proc.pid)
        if files == a.latency_files:
            samples = []
            missed = 0
            rng = random.Random(files)
            for _ in range(a.samples):
                time.sleep(rng.uniform(0, INTERVAL_MS / 1000))
                at = tool.mark()
                t = time.monotonic_ns()
                append(os.path.join(root, "main.go"))
                got = tool.wait_line("modified file: ./main.go", at, 10.0)
                if got is None:
                    missed += 1
                else:
                    samples.append((got - t) / 1e6)
                time.sleep(0.1)  # the cycle ends
            res["latency_ms"] = samples
            res["latency_missed"] = missed
    finally:
        tool.stop()
    # With removals the poller keeps every file's name as well.
    tool = Tool(a.frelvo, root, f"{INTERVAL_MS}ms", removals=True)
    try:
        if wait_watched(tool, root):
            res["rss_removals_kib"] = rss_kib(tool.proc.pid)
            res["rss_removals_anon_kib"] = rss_kib(tool.proc.pid, "RssAnon")
            hz = os.sysconf("SC_CLK_TCK")
            u0, s0 = cpu_ticks(tool.proc.pid)
            t0 = time.monotonic()
            time.sleep(a.idle)
            u1, s1 = cpu_ticks(tool.proc.pid)
            scans = (time.monotonic() - t0) / (INTERVAL_MS / 1000)
            res["scan_cpu_removals_ms"] = ((u1 - u0) + (s1 - s0)) * 1000 / hz / scans
    finally:
        tool.stop()
    return res


def fmt_kib(k):
    return f"{k / 1024:.2f} MiB"


def report(a, results, meta):
    docs_bench = os.path.join(a.docs, "bench")
    os.makedirs(docs_bench, exist_ok=True)
    with open(os.path.join(docs_bench, "poll.json"), "w") as f:
        json.dump({"meta": meta, "results": results}, f, indent=1, sort_keys=True)
    by = {r["files"]: r for r in results}
    out = [START, "## Watching by scanning (poll)\n"]
    w = out.append
    w(f"Measured {meta['date']} on {meta['cores']} cores ({meta['cpu']}), {meta['fs']} file system, by `bench/poll.py` "
      f"(the poll phase of `bench/bench.sh`). frelvo runs with `poll = \"{INTERVAL_MS}ms\"` on trees of "
      f"{FILES_PER_DIR} files to a directory, in two levels, after a first scan has warmed the cache. "
      f"CPU per scan is the tool's CPU time over {a.idle:.0f} idle seconds divided by the scans in them "
      f"(one every {INTERVAL_MS} ms), split into user and kernel time; resident memory is VmRSS after start-up.\n")
    w("| files | directories | CPU per scan | of it user / kernel | idle CPU at 500 ms | RSS with poll (anonymous / file-backed) | RSS with inotify (anonymous) |")
    w("|---|---|---|---|---|---|---|")
    for r in results:
        if "error" in r:
            w(f"| {r['files']:,} | {r['dirs']:,} | {r['error']} | | | | |")
            continue
        w(f"| {r['files']:,} | {r['dirs']:,} | {r['scan_cpu_ms']:.1f} ms | {r['scan_user_ms']:.1f} / {r['scan_sys_ms']:.1f} ms | "
          f"{r['idle_cpu_pct']:.2f} % | {fmt_kib(r['rss_kib'])} ({fmt_kib(r['rss_anon_kib'])} / {fmt_kib(r['rss_file_kib'])}) | "
          f"{fmt_kib(r['rss_inotify_kib']) + ' (' + fmt_kib(r['rss_inotify_anon_kib']) + ')' if 'rss_inotify_kib' in r else '–'} |")
    w("")
    w("With `removals = true` the poller also keeps each file's name:\n")
    w("| files | CPU per scan | RSS (anonymous) | anonymous beyond poll without it |")
    w("|---|---|---|---|")
    for r in results:
        if "rss_removals_anon_kib" in r and "rss_anon_kib" in r:
            w(f"| {r['files']:,} | {r['scan_cpu_removals_ms']:.1f} ms | {fmt_kib(r['rss_removals_kib'])} "
              f"({fmt_kib(r['rss_removals_anon_kib'])}) | "
              f"{(r['rss_removals_anon_kib'] - r['rss_anon_kib']) * 1024 / r['files']:.0f} bytes per file |")
    w("")
    small, big = by.get(min(by)), by.get(max(by))
    if small and big and "rss_anon_kib" in small and "rss_anon_kib" in big and big["files"] > small["files"]:
        per = (big["rss_anon_kib"] - small["rss_anon_kib"]) * 1024 / (big["files"] - small["files"])
        w(f"Memory per file, from the anonymous resident sets at {small['files']:,} and {big['files']:,} files: "
          f"{per:.0f} bytes: 16 bytes of state per entry (its name's hash and its status's hash), the rest the "
          f"directory records (path, tables) spread over their {FILES_PER_DIR} files and the allocator's slack. "
          f"The file-backed part is the binary's code that the scan runs.\n")
    lat = by.get(a.latency_files, {})
    if lat.get("latency_ms"):
        s = sorted(lat["latency_ms"])
        scan = lat["scan_cpu_ms"]
        worst = max(s)
        target = INTERVAL_MS + scan
        w(f"Detection latency at {INTERVAL_MS} ms on {a.latency_files:,} files ({len(s)} writes at random moments, "
          f"{lat['latency_missed']} missed): median {statistics.median(s):.0f} ms, "
          f"p90 {s[int(0.9 * (len(s) - 1))]:.0f} ms, max {worst:.0f} ms. Target: at most the interval plus one scan "
          f"({target:.0f} ms): {'met' if worst <= target else 'NOT met'}.\n")
    idle = by.get(a.idle_files, {})
    if "idle_cpu_pct" in idle:
        ok = idle["idle_cpu_pct"] < 2.0
        w(f"Idle CPU at {INTERVAL_MS} ms on {a.idle_files:,} files: {idle['idle_cpu_pct']:.2f} % of one core "
          f"(target below 2 %: {'met' if ok else 'NOT met'}).\n")
    w("The floor: `bench/scan_floor.c`, a bare C loop that lists the same tree with getdents64 and reads each "
      "file's status, nothing else, in CPU time per pass (frelvo's scan in the last column):\n")
    w("| files | getdents64 only | + fstatat | + statx | frelvo's scan | one fstatat of a warm file |")
    w("|---|---|---|---|---|---|")
    for r in results:
        if "floor_fstatat_ms" in r and "scan_cpu_ms" in r:
            w(f"| {r['files']:,} | {r['floor_list_ms']:.1f} ms | {r['floor_fstatat_ms']:.1f} ms | {r['floor_statx_ms']:.1f} ms | "
              f"{r['scan_cpu_ms']:.1f} ms ({r['scan_cpu_ms'] / r['floor_fstatat_ms']:.2f}×) | {r['one_fstatat_us']:.2f} µs |")
    w("")
    if "one_fstatat_us" in idle:
        budget = 0.02 * INTERVAL_MS / a.idle_files * 1000
        w(f"Below 2 % of a core at {INTERVAL_MS} ms, a scan of {a.idle_files:,} files may take {0.02 * INTERVAL_MS:.0f} ms, "
          f"{budget:.2f} µs per file; on this machine one status query alone takes {idle['one_fstatat_us']:.2f} µs. "
          f"statx costs the same as fstatat, and frelvo already calls getdents64 and fstatat directly, so the C "
          f"library's wrappers are not the cost: the kernel's work per file is.\n")
    w(END)
    block = "\n".join(out) + "\n"
    path = os.path.join(a.docs, "benchmarks.md" if not a.quick else "benchmarks-quick.md")
    bench.write_section(path, START, END, block)
    return path


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--frelvo", required=True)
    p.add_argument("--work", required=True)
    p.add_argument("--repo", required=True)
    p.add_argument("--docs")
    p.add_argument("--quick", action="store_true")
    a = p.parse_args()
    a.work = os.path.abspath(a.work)
    a.frelvo = os.path.abspath(a.frelvo)
    a.docs = os.path.abspath(a.docs or (a.work if a.quick else os.path.join(a.repo, "docs")))
    sizes = [1000, 20000] if a.quick else [1000, 20000, 100000]
    a.idle, a.samples = (3.0, 6) if a.quick else (10.0, 30)
    a.latency_files = a.idle_files = 20000
    cpu = "unknown"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    os.makedirs(a.work, exist_ok=True)
    a.floor = os.path.join(a.work, "scan_floor")
    subprocess.run(["cc", "-O2", "-Wall", "-Wextra", "-o", a.floor,
                    os.path.join(os.path.dirname(os.path.abspath(__file__)), "scan_floor.c")], check=True)
    fs = subprocess.run(["stat", "-f", "-c", "%T", a.work], capture_output=True, text=True).stdout.strip()
    meta = {"date": time.strftime("%Y-%m-%d %H:%M %Z"), "cores": bench.cores_text(), "cpu": cpu, "fs": fs or "unknown",
            "load": "/".join(f"{x:.1f}" for x in os.getloadavg())}
    results = []
    for n in sizes:
        root = os.path.join(a.work, "trees", str(n))
        make_tree(root, n)
        r = measure(a, root, n)
        print(f"poll {n:>6} files: " + ", ".join(f"{k} {v:.2f}" if isinstance(v, float) else f"{k} {v}"
                                                for k, v in r.items() if k != "latency_ms"), flush=True)
        results.append(r)
    meta["load"] += " and " + "/".join(f"{x:.1f}" for x in os.getloadavg())
    print(f"wrote {report(a, results, meta)}")


if __name__ == "__main__":
    main()
