#!/usr/bin/env python3
"""Bursts and streams of writes under a real go build: a 50-file Go package
whose files are all rewritten at once, then one file rewritten every 100 ms
for 10 s, for frelvo without new keys, frelvo with coalesce, the reference
loop and the peers. Reports builds started, restarts and the time from the
last write to the program built from the final sources; then the single-save
latency of frelvo with and without coalesce beside the reference loop, as the
main benchmark measures it. Run by bench/bench.sh (--phase burst); not a test."""

import argparse
import datetime
import json
import math
import os
import random
import select
import shlex
import shutil
import signal
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench  # noqa: E402  (the latency case and its helpers)

FILES = 50
# The package is sized at the start of each run to build in at least this long:
# five of the stream's write spacings (see size_package).
BUILD_TARGET_S = 0.5
types_per_file = 4  # set by size_package
BURST_ROUNDS = 5
AFTER_RESTART_S = (0.2, 0.4, 0.8)  # bursts this long after a save's program started
AFTER_ROUNDS = 3
STREAM_ROUNDS = 5
STREAM_EVERY_S = 0.1
STREAM_WRITES = 100  # 10 s
FIRST_START_S = 180.0
FINAL_WAIT_S = 400.0  # one build per write, serially, can take long
LATENCY_WRITES = 50
LATENCY_ROUNDS = 5

BURST_START = "<!-- burst:start -->"
BURST_END = "<!-- burst:end -->"

MAIN_GO = """package main

import (
	"os"
	"os/signal"
	"strconv"
	"syscall"
	"unsafe"
)

// sum is the sum of every file's generation: it names the sources a build saw.
var sum int

func reg(g int) int { sum += g; return g }

// Reports "PID NS SUM" on $BENCH_FIFO at once, CLOCK_MONOTONIC like the
// driver, then waits for a signal.
func main() {
	var ts syscall.Timespec
	syscall.Syscall(syscall.SYS_CLOCK_GETTIME, 1, uintptr(unsafe.Pointer(&ts)), 0)
	ns := int64(ts.Sec)*1000000000 + int64(ts.Nsec)
	if f, err := os.OpenFile(os.Getenv("BENCH_FIFO"), os.O_WRONLY, 0); err == nil {
		f.WriteString(strconv.Itoa(os.Getpid()) + " " + strconv.FormatInt(ns, 10) + " " + strconv.Itoa(sum) + "\\n")
		f.Close()
	}
	c := make(chan os.Signal, 1)
	signal.Notify(c, syscall.SIGINT, syscall.SIGTERM)
	<-c
}
"""


def go_file(i, gen):
    # A leading 1 keeps the literal decimal (a leading 0 makes it octal) and its length fixed.
    out = [f"package main\n\nvar g{i:02d} = reg(1{gen:07d})\n"]
    for k in range(types_per_file):
        out.append(f"""
type t{i}_{k} struct {{
	a, b, c int
	s       string
	m       map[string]int
}}

func (t *t{i}_{k}) f(x int) int {{
	if t.m == nil {{
		t.m = map[string]int{{}}
	}}
	for j := 0; j < x; j++ {{
		t.m[t.s] += j * t.a
		if j%3 == 0 {{
			t.b -= t.c
		}}
	}}
	return t.a + t.b*x + len(t.s)
}}
""")
    return "".join(out)


def now_ns():
    return time.monotonic_ns()


class Package:
    """The 50-file package in a project of its own; each file's generation is
    rewritten in place (same length: one modify event per write)."""

    def __init__(self, root):
        self.root = root
        shutil.rmtree(root, ignore_errors=True)
        os.makedirs(os.path.join(root, "tmp"))
        with open(os.path.join(root, "go.mod"), "w") as f:
            f.write("module burst\n\ngo 1.19\n")
        with open(os.path.join(root, "main.go"), "w") as f:
            f.write(MAIN_GO)
        # A fresh start each time: sources that an earlier run (or the calibration before) built
        # would come from the build cache, in a fraction of a build's time.
        first = random.randrange(1, 5_000_000)
        self.gens = [first] * FILES
        self.offset = []
        for i in range(FILES):
            text = go_file(i, first)
            with open(self.path(i), "w") as f:
                f.write(text)
            self.offset.append(text.index("reg(") + 4)

    def path(self, i):
        return os.path.join(self.root, f"f{i:02d}.go")

    def bump(self, i):
        self.gens[i] += 1
        fd = os.open(self.path(i), os.O_WRONLY)
        try:
            os.pwrite(fd, b"1%07d" % self.gens[i], self.offset[i])
        finally:
            os.close(fd)

    def total(self):
        return sum(10_000_000 + g for g in self.gens)

    def go_files(self):
        return sorted(os.path.join(self.root, n) for n in os.listdir(self.root) if n.endswith(".go"))


class Reports:
    """The FIFO the programs report on: (pid, ns, sum) records."""

    def __init__(self, path):
        if os.path.exists(path):
            os.unlink(path)
        os.mkfifo(path)
        self.path = path
        self.fd = os.open(path, os.O_RDWR | os.O_NONBLOCK)
        self.buf = b""
        self.recs = []

    def poll(self, timeout):
        r, _, _ = select.select([self.fd], [], [], max(0.0, timeout))
        if r:
            try:
                self.buf += os.read(self.fd, 65536)
            except BlockingIOError:
                pass
            lines = self.buf.split(b"\n")
            self.buf = lines.pop()
            for line in lines:
                pid, ns, total = line.split()
                self.recs.append((int(pid), int(ns), int(total)))

    def wait_for(self, cond, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if any(cond(r) for r in self.recs):
                return True
            self.poll(min(0.05, deadline - time.monotonic()))
        return any(cond(r) for r in self.recs)

    def quiet(self, quiet_s, limit_s, builds):
        """Waits until neither a program start nor a build start came for quiet_s."""
        deadline = time.monotonic() + limit_s
        last = (len(self.recs), builds())
        since = time.monotonic()
        while time.monotonic() < deadline:
            self.poll(0.05)
            cur = (len(self.recs), builds())
            if cur != last:
                last, since = cur, time.monotonic()
            elif time.monotonic() - since >= quiet_s:
                return True
        return False

    def close(self):
        os.close(self.fd)
        os.unlink(self.path)


class Tool:
    def __init__(self, key, label, setting, argv_fn, stdin_fn=None, keys=""):
        self.key, self.label, self.setting = key, label, setting
        self.argv_fn, self.stdin_fn, self.keys = argv_fn, stdin_fn, keys


def make_tools(a):
    buildrun = "./build.sh && exec tmp/app"
    tools = [
        Tool("frelvo", "frelvo", "no new keys", lambda p: [a.frelvo, "run"]),
        Tool("frelvo-coalesce", "frelvo coalesce", "coalesce = true", lambda p: [a.frelvo, "run"],
             keys="coalesce = true\n"),
        Tool("reference", "reference loop", "no settings",
             lambda p: [a.refloop, p, os.path.join(p, "build.sh"), os.path.join(p, "tmp", "app")]),
    ]
    if a.reflex:
        tools.append(Tool("reflex", "reflex", "-d none (no decoration; no delay setting)",
                          lambda p: [a.reflex, "-s", "-d", "none", "-r", r"\.go$", "--", "sh", "-c", buildrun]))
    if a.entr:
        tools.append(Tool("entr", "entr", "default", lambda p: [a.entr, "-n", "-r", "sh", "-c", buildrun],
                          stdin_fn=lambda pkg: "\n".join(pkg.go_files()) + "\n"))
    if a.nodemon:
        tools.append(Tool("nodemon", "nodemon", "default, interrupt with SIGINT",
                          lambda p: [a.nodemon, "--signal", "SIGINT", "-e", "go", "--exec", buildrun]))
    if a.chokidar:
        restart = os.path.join(a.bench_dir, "restart.sh")

        def cmd(p):
            return f"{restart} {p}/tmp/chokidar.pid ./build.sh tmp/app"

        tools.append(Tool("chokidar", "chokidar-cli", "default (debounce 400 ms)",
                          lambda p: [a.chokidar, "**/*.go", "--initial", "--silent", "-c", cmd(p)]))
        tools.append(Tool("chokidar-0", "chokidar-cli -d 0", "debounce 0 ms",
                          lambda p: [a.chokidar, "**/*.go", "--initial", "--silent", "-d", "0", "-c", cmd(p)]))
    return tools


def go_env(a, fifo):
    # GOTMPDIR on the project's file system: go build renames its output into
    # tmp/, which is no write event, for the tools that watch tmp/ too.
    return dict(os.environ, BENCH_FIFO=fifo, GOCACHE=os.path.join(a.work, "gocache"),
                GOPATH=os.path.join(a.work, "gopath"), GOTMPDIR=os.path.join(a.work, "gotmp"),
                GOPROXY="off", GOFLAGS="", SHELL="/bin/sh")


def build_time(a):
    """Median of five go builds of the package after one file changed."""
    pkg = Package(os.path.join(a.work, "calibrate"))
    env = go_env(a, "/dev/null")
    subprocess.run(["go", "build", "-o", "tmp/app", "."], cwd=pkg.root, env=env, check=True)
    times = []
    for k in range(5):
        pkg.bump(k)
        t0 = time.monotonic()
        subprocess.run(["go", "build", "-o", "tmp/app", "."], cwd=pkg.root, env=env, check=True)
        times.append(time.monotonic() - t0)
    return statistics.median(times)


def size_package(a):
    """Sets types_per_file so that one build takes at least BUILD_TARGET_S, a tenth more at most
    when the steps allow.

    A tool that runs one build at a time cannot start a stream's final program
    sooner than the write spacing and one build after the last write, so how
    the figures compare with their targets depends on the build's length in
    spacings; a fixed package would make that the machine's speed. A build's
    time grows about linearly with the package's code (plus a fixed link)."""
    global types_per_file
    seen = {}
    for _ in range(4):
        seen[types_per_file] = build_time(a)
        T = seen[types_per_file]
        print(f"package of {types_per_file} types per file: {T * 1000:.0f} ms", flush=True)
        if BUILD_TARGET_S <= T <= 1.1 * BUILD_TARGET_S:
            break
        if len(seen) >= 2:
            (n0, t0), (n1, t1) = sorted(sorted(seen.items(), key=lambda s: abs(s[1] - BUILD_TARGET_S))[:2])
            slope = max((t1 - t0) / (n1 - n0), 1e-4)
            want = n1 + (BUILD_TARGET_S - t1) / slope
        else:
            want = types_per_file * BUILD_TARGET_S / T
        # Rounded up: the builds vary by a tenth or more from one minute to the next.
        want = max(1, math.ceil(want))
        if want in seen:
            break
        types_per_file = want
    long_enough = [n for n in seen if seen[n] >= BUILD_TARGET_S]
    best = min(long_enough) if long_enough else max(seen)
    types_per_file = best
    return seen[best]


def programs_of(root):
    exe = os.path.join(root, "tmp", "app")
    pids = []
    for d in os.listdir("/proc"):
        if d.isdigit():
            try:
                if os.readlink(f"/proc/{d}/exe").startswith(exe):
                    pids.append(int(d))
            except OSError:
                pass
    return pids


def measure(a, tool, T):
    pkg = Package(os.path.join(a.work, "proj-" + tool.key))
    builds_log = os.path.join(a.work, f"builds-{tool.key}.log")
    open(builds_log, "w").close()
    script = os.path.join(pkg.root, "build.sh")
    with open(script, "w") as f:
        # The start's wall-clock time: with the binary's mtime it gives a lone build's own time.
        f.write(f"#!/bin/sh\necho start $(date +%s%N) >>{builds_log}\nexec go build -o tmp/app .\n")
    os.chmod(script, 0o755)
    with open(os.path.join(pkg.root, ".frelvo.toml"), "w") as f:
        f.write(f'buildCmd = "{script}"\nrunCmd = "tmp/app"\nprojectDir = "{pkg.root}"\n'
                f'excludeDir = [".git", "tmp"]\n{tool.keys}')

    def builds():
        with open(builds_log) as f:
            return sum(1 for _ in f)

    rep = Reports(os.path.join(a.work, "burst.fifo"))
    log = open(os.path.join(a.work, f"burst-{tool.key}.log"), "wb")
    argv = tool.argv_fn(pkg.root)
    log.write(f"== {shlex.join(argv)}\n".encode())
    log.flush()
    proc = subprocess.Popen(argv, cwd=pkg.root, env=go_env(a, rep.path),
                            stdin=subprocess.PIPE if tool.stdin_fn else subprocess.DEVNULL,
                            stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
    if tool.stdin_fn:
        proc.stdin.write(tool.stdin_fn(pkg).encode())
        proc.stdin.close()
    res = {"argv": argv}
    quiet_s = max(2.0, 4 * T)
    try:
        if not rep.wait_for(lambda r: True, FIRST_START_S):
            res["error"] = "no first start"
            return res
        rep.quiet(quiet_s, 60, builds)
        after = [f"after{int(d * 1000)}" for d in AFTER_RESTART_S for _ in range(AFTER_ROUNDS)]
        phases = ["burst"] * BURST_ROUNDS + ["stream"] * STREAM_ROUNDS + after
        if a.phases:
            phases = [p for p in phases if any(p.startswith(w) for w in a.phases.split(","))]
        for phase in phases:
            if phase.startswith("after"):
                # One save, its program, then the burst that long after that program's start.
                pkg.bump(0)
                saved = pkg.total()
                if not rep.wait_for(lambda r: r[2] == saved, FINAL_WAIT_S):
                    res.setdefault(phase + "s", []).append({"error": "no program for the save"})
                    continue
                started_at = next(r[1] for r in rep.recs if r[2] == saved)  # monotonic ns
                due = started_at / 1e9 + int(phase[5:]) / 1000
                while time.monotonic() < due:
                    rep.poll(due - time.monotonic())
            b0, r0 = builds(), len(rep.recs)
            writes = []
            if phase == "burst" or phase.startswith("after"):
                for i in range(FILES):
                    pkg.bump(i)
                    writes.append(now_ns())
            else:
                t0 = time.monotonic()
                for k in range(STREAM_WRITES):
                    due = t0 + k * STREAM_EVERY_S
                    while time.monotonic() < due:
                        rep.poll(due - time.monotonic())
                    pkg.bump(k % FILES)
                    writes.append(now_ns())
            want = pkg.total()
            got = rep.wait_for(lambda r: r[2] == want, FINAL_WAIT_S)
            # Read at once: a later build would write the binary again.
            app = os.path.join(pkg.root, "tmp", "app")
            written_rt = os.stat(app).st_mtime_ns if got and os.path.exists(app) else None
            rep.quiet(quiet_s, FINAL_WAIT_S, builds)
            starts = rep.recs[r0:]
            r = {"builds": builds() - b0, "restarts": len(starts), "span_ms": (writes[-1] - writes[0]) / 1e6}
            final = [s for s in starts if s[2] == want]
            if r["builds"] == 1 and written_rt and final:
                # One build: its own time (its start to the binary's write) and what lay on either
                # side of it, on the wall clock (monotonic times moved over by the clocks' offset).
                offset = time.time_ns() - time.monotonic_ns()
                with open(builds_log) as f:
                    began_rt = int(f.read().split()[-1])
                r["build_own_ms"] = (written_rt - began_rt) / 1e6
                r["to_build_ms"] = (began_rt - (writes[-1] + offset)) / 1e6
                r["after_build_ms"] = (final[0][1] + offset - written_rt) / 1e6
            if got and final:
                r["final_ms"] = (final[0][1] - writes[-1]) / 1e6
                r["final_builds"] = r["final_ms"] / 1000 / T
            else:
                r["error"] = "no program from the final sources"
            if phase == "stream":
                # Longest time without a new program from the first write to the last.
                during = [writes[0]] + [s[1] for s in starts if writes[0] <= s[1] <= writes[-1]] + [writes[-1]]
                gap = max(y - x for x, y in zip(during, during[1:]))
                r["longest_gap_ms"] = gap / 1e6
                r["longest_gap_builds"] = gap / 1e9 / T
                r["starts_during"] = len(during) - 2
            res.setdefault(phase + "s", []).append(r)
            print(f"{tool.label:18} {phase}: {r}", flush=True)
        for key in list(res):
            if key.endswith("s") and isinstance(res[key], list):
                res[key[:-1]] = merge_rounds(res[key])
    finally:
        if proc.pid > 1:
            try:
                os.killpg(proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        proc.wait()
        for pid in programs_of(pkg.root):
            if pid > 1:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
        rep.close()
        log.close()
    return res


def merge_rounds(runs):
    """The rounds of a phase as one row: the most builds and restarts and the longest time without a
    program of any round, the median time to the final program."""
    out = {"builds": max(r["builds"] for r in runs), "restarts": max(r["restarts"] for r in runs),
           "span_ms": max(r["span_ms"] for r in runs), "rounds": len(runs)}
    if all("longest_gap_ms" in r for r in runs):
        out["longest_gap_ms"] = max(r["longest_gap_ms"] for r in runs)
        out["longest_gap_builds"] = max(r["longest_gap_builds"] for r in runs)
    finals = [r["final_ms"] for r in runs if "final_ms" in r]
    if len(finals) < len(runs):
        out["error"] = "no program from the final sources"
    elif finals:
        out["final_ms"] = statistics.median(finals)
        out["final_max_ms"] = max(finals)
        out["final_builds"] = statistics.median(r["final_builds"] for r in runs)
        out["final_max_builds"] = max(r["final_builds"] for r in runs)
    return out


def latency(a):
    """bench.py's latency case for the reference loop and frelvo without and with coalesce."""
    true = os.path.realpath(shutil.which("true"))

    def conf(keys):
        def write(tree):
            with open(os.path.join(tree, ".frelvo.toml"), "w") as f:
                f.write(f'buildcmd = "{true}"\nexcludedir = [".git", "tmp", "docs", "vendor"]\n'
                        f'projectdir = "{tree}"\nruncmd = "{a.stamp}"\n{keys}')
        return write

    tools = [bench.Tool("frelvo", "frelvo", "no new keys", lambda t: [a.frelvo, "run"], prepare=conf("")),
             bench.Tool("frelvo-coalesce", "frelvo coalesce", "coalesce = true", lambda t: [a.frelvo, "run"],
                        prepare=conf("coalesce = true\n")),
             bench.Tool("reference", "reference loop", "no settings", lambda t: [a.refloop, t, true, a.stamp])]
    tree = os.path.join(a.work, "trees", "1000")
    bench.make_tree(tree, 1000)
    logs = os.path.join(a.work, "latency-logs")
    os.makedirs(logs, exist_ok=True)
    out = {t.key: [] for t in tools}
    for rnd in range(LATENCY_ROUNDS):
        for t in tools:
            r = bench.case_latency(a, t, tree, os.path.join(logs, t.key + ".log"), LATENCY_WRITES // LATENCY_ROUNDS)
            out[t.key] += r["samples_ms"]
            print(f"{t.label:18} latency round {rnd + 1}: {len(r['samples_ms'])} samples {r.get('error', '')}",
                  flush=True)
    return {k: {"median_ms": statistics.median(v) if v else None, "samples_ms": v} for k, v in out.items()}


def fmt(ms):
    if ms is None:
        return "–"
    return f"{ms:.1f} ms" if ms < 1000 else f"{ms / 1000:.2f} s"


def plot(docs_bench, tools, results):
    dat = os.path.join(docs_bench, "burst.dat")
    with open(dat, "w") as f:
        f.write("tool\tburst_final_ms\tstream_final_ms\tburst_builds\tstream_builds\n")
        for t in tools:
            r = results[t.key]
            b, s = r.get("burst", {}), r.get("stream", {})
            f.write(f'"{t.label}"\t{b.get("final_ms", 0):.1f}\t{s.get("final_ms", 0):.1f}\t'
                    f'{b.get("builds", 0)}\t{s.get("builds", 0)}\n')
    with open(os.path.join(docs_bench, "burst.gp"), "w") as f:
        f.write(
            "# Generated by bench/burst.py: bursts and streams of writes under a real go build.\n"
            "set terminal pngcairo size 960,720 font ',10'\n"
            "set output 'burst.png'\n"
            "set multiplot layout 2,1 title 'Last write to the program from the final sources, 50-file Go package'\n"
            "set style data histograms\n"
            "set style fill solid 0.8 border -1\n"
            "set boxwidth 0.8\n"
            "set grid ytics\n"
            "set logscale y\n"
            "set xtics noenhanced rotate by -20\n"
            "set key outside top center horizontal\n"
            "set ylabel 'last write to final program (ms)'\n"
            "plot 'burst.dat' using 2:xtic(1) skip 1 linecolor rgb '#d62728' title 'burst of 50 files', \\\n"
            "     '' using 3 skip 1 linecolor rgb '#1f77b4' title 'stream, 100 writes in 10 s'\n"
            "set ylabel 'builds started'\n"
            "set yrange [0.5:*]\n"
            "plot 'burst.dat' using 4:xtic(1) skip 1 linecolor rgb '#d62728' title 'burst of 50 files', \\\n"
            "     '' using 5 skip 1 linecolor rgb '#1f77b4' title 'stream, 100 writes in 10 s'\n"
            "unset multiplot\n")
    subprocess.run(["gnuplot", "burst.gp"], cwd=docs_bench, check=True)


def targets(results, T):
    c = results.get("frelvo-coalesce", {})
    b, s = c.get("burst", {}), c.get("stream", {})
    lat = results.get("latency", {})
    rows = []

    def row(name, target, shown, ok):
        rows.append(f"| {name} | {target} | {shown} | {'met' if ok else 'missed'} |")

    if "final_ms" in b:
        row("burst: builds started", "≤ 2", str(b["builds"]), b["builds"] <= 2)
        row("burst: restarts", "exactly 1", str(b["restarts"]), b["restarts"] == 1)
        row("burst: last write to final program (longest of the rounds)", "≤ 1.3 build times",
            f"{b['final_max_builds']:.2f} ({fmt(b['final_max_ms'])})", b["final_max_builds"] <= 1.3)
    if "longest_gap_ms" in s:
        row("stream: longest time without a new program", "≤ 2 build times",
            f"{s['longest_gap_builds']:.2f} ({fmt(s['longest_gap_ms'])})", s["longest_gap_builds"] <= 2)
    if "final_ms" in s:
        row("stream: last write to final program (median of the rounds)", "≤ 1.3 build times",
            f"{s['final_builds']:.2f} ({fmt(s['final_ms'])})", s["final_builds"] <= 1.3)
        row("stream: last write to final program (longest of the rounds)", "≤ 1.3 build times",
            f"{s['final_max_builds']:.2f} ({fmt(s['final_max_ms'])})", s["final_max_builds"] <= 1.3)
    # In each tool's own build times: the machine's speed changes between the tools' turns
    # (a build took from 0.3 to 0.6 s in one run), and each turn's build time is taken right before it.
    peers = [k for k in results if k not in ("frelvo", "frelvo-coalesce", "reference", "latency")]
    for phase, r in (("burst", b), ("stream", s)):
        ratios = {k: results[k].get(phase, {}).get("final_builds") for k in peers}
        ratios = {k: v for k, v in ratios.items() if v is not None}
        if "final_builds" in r and ratios:
            best = min(ratios, key=ratios.get)
            shown = (f"{r['final_builds']:.2f} ({fmt(r['final_ms'])}) vs {ratios[best]:.2f} "
                     f"({fmt(results[best][phase]['final_ms'])})")
            row(f"{phase}: ahead of every peer, in build times", f"< best peer ({best})", shown,
                r["final_builds"] < ratios[best])
    f, fc, ref = (lat.get(k, {}).get("median_ms") for k in ("frelvo", "frelvo-coalesce", "reference"))
    if fc and ref:
        row("single save, latency median", "≤ 1.1× reference", f"{fc / ref:.2f}× ({fmt(fc)} vs {fmt(ref)})",
            fc <= 1.1 * ref)
    return rows


def report(a, tools, results, meta):
    docs_bench = os.path.join(a.docs, "bench")
    os.makedirs(docs_bench, exist_ok=True)
    with open(os.path.join(docs_bench, "burst.json"), "w") as f:
        json.dump({"meta": meta, "results": results}, f, indent=1, sort_keys=True)
    plot(docs_bench, tools, results)
    T = meta["build_s"]
    out = [BURST_START, "## Bursts and streams\n",
           f"Generated by `bench/bench.sh --phase burst` ({meta['date']}, {meta['cores']} cores; load average "
           f"{meta['load']}). A Go package of {FILES} files ({types_per_file} small types each) and a `main.go`, built by a "
           f"real `go build` through a script that notes each build's start; one build after a change to one "
           f"file took {T * 1000:.0f} ms at the start of the run (median of 5, run alone). The number of types "
           f"is chosen at the start so that this is at least {BUILD_TARGET_S * 1000:.0f} ms, five of the stream's "
           f"write spacings: a tool that runs one build at a time cannot start a stream's final program sooner "
           f"than one spacing and one build after the last write, so the stream's target of 1.3 build times "
           f"needs builds of at least 3⅓ spacings, and with a package of fixed size the figures would follow "
           f"the machine's speed. The machine is shared "
           f"with other work, so the build time that the ratios below use (in brackets, in build times) is taken "
           f"the same way again right before each tool's turn; it is in the table. The program reports "
           f"its start and the sum of the files' generation numbers, so the program built from the final "
           f"sources is known. Each write rewrites one file's generation number in place (one modify event).\n",
           f"- **Burst**: all {FILES} files rewritten one after the other as fast as the driver can "
           f"(span in the table), after a quiet moment; {BURST_ROUNDS} bursts per tool: the most builds and "
           f"restarts of any, the median time to the final program.",
           f"- **Stream**: one write every {STREAM_EVERY_S * 1000:.0f} ms for {STREAM_WRITES * STREAM_EVERY_S:.0f} s, "
           f"to the files in turn, {STREAM_ROUNDS} times per tool. Longest without a program: the longest interval "
           f"from the first write to the last in which no program started, the longest of any round; the time "
           f"to the final program is the median of the rounds (and the longest, in brackets after the slash).",
           "- The builds counted are those whose `build.sh` ran its first line: a build ended the moment "
           "it was spawned is not counted.",
           "- Builds started and restarts are counted from the first write until the tool has been quiet "
           f"(no build and no program start) for {max(2.0, 4 * T):.1f} s after the final program; final program: "
           "from the last write to the start of the first program built from the final sources, also in build "
           "times.\n",
           "| tool | setting | build time | burst: span | builds | restarts | last write to final program (median / longest) | "
           "stream: builds | restarts | longest without a program | last write to final program (median / longest) |",
           "|---|---|---|---|---|---|---|---|---|---|---|"]
    for t in tools:
        r = results[t.key]
        if "error" in r and "burst" not in r:
            out.append(f"| {t.label} | {t.setting} | | {r['error']} | | | | | | | |")
            continue
        b, s = r.get("burst", {}), r.get("stream", {})

        def fin(x):
            if "final_ms" not in x:
                return x.get("error", "–")
            return f"{fmt(x['final_ms'])} ({x['final_builds']:.2f}) / {fmt(x['final_max_ms'])} ({x['final_max_builds']:.2f})"

        gap = f"{fmt(s['longest_gap_ms'])} ({s['longest_gap_builds']:.2f})" if "longest_gap_ms" in s else "–"
        bt = r.get("build_s")
        out.append(f"| {t.label} | {t.setting} | {fmt(bt * 1000) if bt else '–'} | {fmt(b.get('span_ms'))} | {b.get('builds', '–')} | "
                   f"{b.get('restarts', '–')} | {fin(b)} | {s.get('builds', '–')} | {s.get('restarts', '–')} | "
                   f"{gap} | {fin(s)} |")
    out.append("\nIn brackets: build times.\n")
    out.append("![bursts and streams](bench/burst.png)\n")
    lat = results.get("latency", {})
    out.append(f"Single save, latency as in the latency section ({LATENCY_WRITES} writes to `main.go` of the "
               f"1,000-directory tree, build `true`, in {LATENCY_ROUNDS} rounds):\n")
    out.append("| tool | setting | median |")
    out.append("|---|---|---|")
    for key, label, setting in (("frelvo", "frelvo", "no new keys"), ("frelvo-coalesce", "frelvo", "coalesce = true"),
                                ("reference", "reference loop", "no settings")):
        out.append(f"| {label} | {setting} | {fmt(lat.get(key, {}).get('median_ms'))} |")
    out.append("\nTargets for frelvo with `coalesce`:\n")
    out.append("| figure | target | frelvo coalesce | result |")
    out.append("|---|---|---|---|")
    out += targets(results, T)
    lone = [r for r in results.get("frelvo-coalesce", {}).get("bursts", []) if "build_own_ms" in r]
    if lone:
        def span(key):
            lo, hi = min(r[key] for r in lone), max(r[key] for r in lone)
            return f"{lo:.1f} to {hi:.1f} ms"
        out.append(f"\nfrelvo with `coalesce`, its {len(lone)} bursts of one build each: the build began "
                   f"{span('to_build_ms')} after the last write (before it when negative: the build reads "
                   f"the writes made before its spawn), ran {span('build_own_ms')} from its start to the "
                   f"binary's write, and the program started {span('after_build_ms')} after that write. "
                   f"Per round (final program in build times; the build itself, in the same build times): "
                   + ", ".join(f"{r['final_builds']:.2f} ({r['build_own_ms'] / 1000 / results['frelvo-coalesce']['build_s']:.2f})"
                               for r in lone) + ".")
    out.append("\nCommand lines (in each project copy; `build.sh` notes the start and runs "
               "`go build -o tmp/app .`; entr reads the `.go` files' names on its standard input; chokidar-cli "
               "runs `bench/restart.sh`; a shared `GOCACHE`, `GOPROXY=off`):\n")
    out += bench.command_lines(tools, results, a.work, a.repo)
    out.append("Raw data: `bench/burst.json`; the plot's script: `bench/burst.gp`.")
    out.append(BURST_END)
    block = "\n".join(out) + "\n"
    path = os.path.join(a.docs, "benchmarks.md")
    bench.write_section(path, BURST_START, BURST_END, block)
    return path


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--frelvo", required=True)
    p.add_argument("--work", required=True)
    p.add_argument("--repo", required=True)
    p.add_argument("--docs")
    p.add_argument("--only", help="comma-separated tool keys")
    p.add_argument("--reflex")
    p.add_argument("--entr")
    p.add_argument("--nodemon")
    p.add_argument("--chokidar")
    p.add_argument("--quick", action="store_true")
    p.add_argument("--phases", help="comma-separated phase names (burst, stream, after200, after400, "
                   "after800): only those, printed, with no report written")
    a = p.parse_args()
    a.bench_dir = os.path.dirname(os.path.abspath(__file__))
    base = os.path.abspath(a.work)  # where bench.sh built the helpers
    a.work = os.path.join(base, "burst")
    a.repo = os.path.abspath(a.repo)
    a.docs = os.path.abspath(a.docs or os.path.join(a.repo, "docs"))
    a.stamp = os.path.join(base, "stamp")
    a.refloop = os.path.join(base, "refloop")
    a.quick = False  # bench.case_latency reads nothing else of a
    # Builds that a tool ends leave their work directories here: a fresh one per run.
    shutil.rmtree(os.path.join(a.work, "gotmp"), ignore_errors=True)
    os.makedirs(os.path.join(a.work, "gotmp"))
    tools = make_tools(a)
    if a.only:
        keep = set(a.only.split(",")) | {"frelvo", "frelvo-coalesce", "reference"}
        tools = [t for t in tools if t.key in keep]
    load0 = "/".join(f"{x:.1f}" for x in os.getloadavg())
    T = size_package(a)
    print(f"build time {T * 1000:.0f} ms with {types_per_file} types per file", flush=True)
    results = {}
    for t in tools:
        # The machine is shared: the build time is taken again right before each tool's turn.
        t_tool = build_time(a)
        print(f"{t.label:18} build time {t_tool * 1000:.0f} ms", flush=True)
        results[t.key] = measure(a, t, t_tool)
        results[t.key]["build_s"] = t_tool
    if a.phases:
        for key, r in results.items():
            for phase, row in r.items():
                if isinstance(row, dict) and phase != "argv":
                    print(f"{key:18} {phase}: {row}")
        return
    results["latency"] = latency(a)
    meta = {"date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
            "cores": bench.cores_text(), "build_s": T,
            "load": load0 + " and " + "/".join(f"{x:.1f}" for x in os.getloadavg())}
    path = report(a, tools, results, meta)
    print(f"wrote {path}")
    for row in targets(results, T):
        print(row)


if __name__ == "__main__":
    main()
