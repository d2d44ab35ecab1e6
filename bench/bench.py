#!/usr/bin/env python3
"""Measures frelvo beside a minimal reference loop and the peer tools a Go
developer would otherwise use, all in one run, and writes the report.

Every tool does the same job: on a change, run a trivial build (true), stop
the program it started last and start a new one. The program (stamp) reports
its pid and start time on a FIFO, so a reaction is the moment a new program
starts. Run through bench/bench.sh, which installs and builds what this needs.
"""

import argparse
import json
import os
import platform
import re
import resource
import select
import shlex
import shutil
import signal
import statistics
import subprocess
import sys
import time

QUIET_AFTER_SAMPLE = 0.25  # s without a new start after each latency sample
SAMPLE_TIMEOUT = 10.0  # s to wait for the reaction to one write
STORM_QUIET = 3.0  # s without a new start or CPU use that ends a storm
BUSY_CPU_NS = 1_000_000  # CPU time in one 50 ms sample that counts as busy
POST_STORM_TIMEOUT = 15.0  # s for the check that the tool still reacts
REPEAT_BELOW_S = 5.0  # start-ups shorter than this are measured a few times


def now_ns():
    return time.monotonic_ns()


# ---------------------------------------------------------------------------
# Trees


def tree_dirs(n):
    """Relative paths of n directories in two levels, in sorted pre-order."""
    top = max(1, int(round(n**0.5)))
    per = -(-n // top)  # each top-level directory and its children
    dirs = []
    for t in range(top):
        if len(dirs) >= n:
            break
        name = f"d{t:04d}"
        dirs.append(name)
        for c in range(per - 1):
            if len(dirs) >= n:
                break
            dirs.append(f"{name}/d{c:04d}")
    return dirs


def make_tree(root, n):
    """A project of n directories, each with one Go file; main.go on top."""
    stamp = os.path.join(root, ".complete")
    if os.path.exists(stamp):
        return
    shutil.rmtree(root, ignore_errors=True)
    os.makedirs(root)
    with open(os.path.join(root, "main.go"), "w") as f:
        f.write("// 00000000\n")
    for d in tree_dirs(n):
        os.mkdir(os.path.join(root, d))
        with open(os.path.join(root, d, "f.go"), "w") as f:
            f.write("// 00000000\n")
    open(stamp, "w").close()


def warm(root):
    """Lists and stats the whole tree, so that every tool meets a warm cache."""
    for dp, dn, fn in os.walk(root):
        for name in fn:
            os.lstat(os.path.join(dp, name))


def touch(path, i):
    """One in-place write of the same length: exactly one modify event."""
    fd = os.open(path, os.O_WRONLY)
    try:
        os.pwrite(fd, b"// %08d\n" % (i % 100000000), 0)
    finally:
        os.close(fd)


# ---------------------------------------------------------------------------
# Processes


class Fifo:
    """The FIFO that stamp reports its starts on: "PID NS" per line."""

    def __init__(self, path):
        self.path = path
        if os.path.exists(path):
            os.unlink(path)
        os.mkfifo(path)
        # Read-write, so the FIFO never reports end of file between writers.
        self.fd = os.open(path, os.O_RDWR | os.O_NONBLOCK)
        self.buf = b""
        self.pids = []

    def _read(self, timeout):
        r, _, _ = select.select([self.fd], [], [], max(0.0, timeout))
        if not r:
            return []
        try:
            self.buf += os.read(self.fd, 65536)
        except BlockingIOError:
            return []
        lines = self.buf.split(b"\n")
        self.buf = lines.pop()
        recs = []
        for line in lines:
            pid, ns = line.split()
            recs.append((int(pid), int(ns)))
            self.pids.append(int(pid))
        return recs

    def wait(self, timeout):
        """Records that arrive within timeout seconds (at least one, or none)."""
        return self._read(timeout)

    def drain(self, quiet):
        """Takes records until none arrive for quiet seconds; returns them."""
        got = []
        while True:
            recs = self._read(quiet)
            if not recs:
                return got
            got += recs


def proc_status(pid, key):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def cpu_ns(pid):
    """CPU time of every thread of pid, in ns."""
    total = 0
    try:
        for tid in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                total += int(f.read().split()[0])
    except OSError:
        pass
    return total


def is_stamp(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip() == "stamp"
    except OSError:
        return False


class Launch:
    """One tool started in a process group of its own in a tree."""

    def __init__(self, tool, tree, fifo, log):
        self.tool = tool
        self.fifo = fifo
        argv, stdin = tool.command(tree)
        env = dict(os.environ, BENCH_FIFO=fifo.path, SHELL="/bin/sh")
        tool.prepare(tree)
        self.log = open(log, "ab")
        self.log.write(f"\n== {shlex.join(argv)}\n".encode())
        self.log.flush()
        self.t0 = now_ns()
        self.proc = subprocess.Popen(
            argv,
            cwd=tree,
            env=env,
            stdin=stdin if stdin is not None else subprocess.DEVNULL,
            stdout=self.log,
            stderr=subprocess.STDOUT,
            start_new_session=True,
        )
        if stdin is not None:
            stdin.close()

    def alive(self):
        return self.proc.poll() is None

    def stop(self):
        pid = self.proc.pid
        # Only a positive id names one group; 0 or -1 would reach far more.
        if pid > 1:
            try:
                os.killpg(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self.proc.wait()
        # Programs started in groups of their own (reflex, the restart
        # script) outlive the tool's group: end the ones that reported in.
        for p in set(self.fifo.pids):
            if p > 1 and is_stamp(p):
                try:
                    os.kill(p, signal.SIGKILL)
                except ProcessLookupError:
                    pass
        self.fifo.pids.clear()
        self.fifo.drain(0.05)
        self.log.close()


# ---------------------------------------------------------------------------
# Tools


class Tool:
    def __init__(self, key, label, setting, argv_fn, prepare=None, stdin_fn=None):
        self.key = key
        self.label = label
        self.setting = setting
        self.argv_fn = argv_fn
        # Seconds between the start-up probe writes: longer than the tool's
        # own delay, or a debouncing tool would keep postponing its reaction.
        # Set from the measured latency.
        self.probe = 1.0
        self.prepare_fn = prepare
        self.stdin_fn = stdin_fn

    def command(self, tree):
        stdin = self.stdin_fn(tree) if self.stdin_fn else None
        return self.argv_fn(tree), stdin

    def prepare(self, tree):
        if self.prepare_fn:
            self.prepare_fn(tree)


def make_tools(a):
    true = os.path.realpath(shutil.which("true"))
    stamp = a.stamp
    buildrun = f"{true} && exec {stamp}"
    tools = []

    def frelvo_conf(tree):
        with open(os.path.join(tree, ".frelvo.toml"), "w") as f:
            f.write(
                f'buildcmd = "{true}"\n'
                'excludedir = [".git", "tmp", "docs", "vendor"]\n'
                f'projectdir = "{tree}"\n'
                f'runcmd = "{stamp}"\n'
            )

    tools.append(Tool("frelvo", "frelvo", "the only setting", lambda t: [a.frelvo, "run"], prepare=frelvo_conf))
    tools.append(Tool("reference", "reference loop", "no settings", lambda t: [a.refloop, t, true, stamp]))
    if a.reflex:
        tools.append(
            Tool(
                "reflex",
                "reflex",
                "default = lowest delay (no delay setting)",
                lambda t: [a.reflex, "-s", "-d", "none", "-r", r"\.go$", "--", "sh", "-c", buildrun],
            )
        )
    if a.entr:
        def file_list(tree):
            lst = os.path.join(a.work, "entr-files.txt")
            with open(lst, "w") as f:
                for dp, dn, fn in os.walk(tree):
                    dn.sort()
                    for name in sorted(fn):
                        if name.endswith(".go"):
                            f.write(os.path.join(dp, name) + "\n")
            return open(lst, "rb")

        tools.append(
            Tool(
                "entr",
                "entr",
                "default = lowest delay (no delay setting)",
                lambda t: [a.entr, "-n", "-r", "sh", "-c", buildrun],
                stdin_fn=file_list,
            )
        )
    if a.nodemon:
        tools.append(
            Tool(
                "nodemon",
                "nodemon",
                "default = lowest delay (no delay unless --delay)",
                lambda t: [a.nodemon, "--signal", "SIGINT", "-e", "go", "--exec", buildrun],
            )
        )
    if a.chokidar:
        restart = os.path.join(a.bench_dir, "restart.sh")
        pidfile = os.path.join(a.work, "chokidar.pid")

        def clear_pidfile(tree):
            if os.path.exists(pidfile):
                os.unlink(pidfile)

        cmd = f"{restart} {pidfile} {true} {stamp}"
        tools.append(
            Tool(
                "chokidar",
                "chokidar-cli",
                "default (debounce 400 ms)",
                lambda t: [a.chokidar, "**/*.go", "--initial", "--silent", "-c", cmd],
                prepare=clear_pidfile,
            )
        )
        tools.append(
            Tool(
                "chokidar-0",
                "chokidar-cli -d 0",
                "lowest delay (debounce 0 ms)",
                lambda t: [a.chokidar, "**/*.go", "--initial", "--silent", "-d", "0", "-c", cmd],
                prepare=clear_pidfile,
            )
        )
    return tools


# ---------------------------------------------------------------------------
# Cases


def first_start(launch, limit):
    """The first program start, or None once the tool has ended or limit passed."""
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        recs = launch.fifo.wait(0.1)
        if recs:
            return recs[0]
        if not launch.alive():
            return None
    return None


def case_latency(a, tool, tree, log, writes):
    fifo = Fifo(os.path.join(a.work, "stamp.fifo"))
    L = Launch(tool, tree, fifo, log)
    res = {"samples_ms": [], "missed": 0, "extra_starts": 0}
    try:
        if not first_start(L, 60):
            res["error"] = "no first start within 60 s" if L.alive() else "ended before its first start"
            return res
        # Wait until the tool reacts at all (it may still be collecting).
        ready = False
        deadline = time.monotonic() + 60
        target = os.path.join(tree, "main.go")
        i = 0
        while time.monotonic() < deadline and L.alive():
            touch(target, i)
            i += 1
            if fifo.wait(1.0):
                ready = True
                break
        if not ready:
            res["error"] = "no reaction within 60 s"
            return res
        fifo.drain(1.0)
        for k in range(writes):
            t0 = now_ns()
            touch(target, i + k)
            recs = fifo.wait(SAMPLE_TIMEOUT)
            recs = [r for r in recs if r[1] > t0]
            if not recs:
                res["missed"] += 1
                continue
            res["samples_ms"].append((recs[0][1] - t0) / 1e6)
            res["extra_starts"] += len(recs) - 1 + len(fifo.drain(QUIET_AFTER_SAMPLE))
        if not L.alive():
            res["error"] = "ended during the samples"
    finally:
        L.stop()
    return res


def case_startup(a, tool, tree, n, limit, log, more=None):
    """Launch until a write in the last directory is reacted to."""
    fifo = Fifo(os.path.join(a.work, "stamp.fifo"))
    last = os.path.join(tree, tree_dirs(n)[-1], "f.go")
    L = Launch(tool, tree, fifo, log)
    res = {}
    try:
        deadline = L.t0 + int(limit * 1e9)
        first = first_start(L, limit)
        if not first:
            res["error"] = f"no first start within {limit:.0f} s" if L.alive() else "ended"
            return res
        i = 0
        while now_ns() < deadline:
            if not L.alive():
                res["error"] = f"ended (exit status {L.proc.returncode})"
                return res
            touch(last, i)
            i += 1
            recs = fifo.wait(tool.probe)
            if recs:
                res["startup_s"] = (recs[0][1] - L.t0) / 1e9
                break
        else:
            res["error"] = f"no reaction within {limit:.0f} s"
            return res
        fifo.drain(1.0)
        res["rss_kib"] = proc_status(L.proc.pid, "VmRSS")
        res["rss_anon_kib"] = proc_status(L.proc.pid, "RssAnon")
        res["rss_file_kib"] = proc_status(L.proc.pid, "RssFile")
        if more:
            more(L, res)
    finally:
        L.stop()
    return res


def idle_and_storm(a, n, tree, idle=True):
    def run(L, res):
        pid = L.proc.pid
        if idle:
            c0 = cpu_ns(pid)
            time.sleep(a.idle)
            res["idle_cpu_ms"] = (cpu_ns(pid) - c0) / 1e6
            res["idle_s"] = a.idle
        fifo = L.fifo
        fifo.drain(0.1)
        dirs = tree_dirs(n)
        step = max(1, len(dirs) // a.storm)
        files = [os.path.join(tree, d, "f.go") for d in dirs[::step][: a.storm]]
        try:
            with open(f"/proc/{pid}/clear_refs", "w") as f:
                f.write("5")  # resets the peak resident size
            hwm_reset = True
        except OSError:
            hwm_reset = False
        peak = proc_status(pid, "VmRSS") or 0
        t0 = now_ns()
        for i, f in enumerate(files):
            touch(f, i)
        t_written = now_ns()
        starts, last = 0, None
        limit = t0 + int(a.storm_limit * 1e9)
        # Quiet: no program start and no CPU used by the tool for a while.
        busy_until, cpu = t_written, cpu_ns(pid)
        while True:
            recs = fifo.wait(0.05)
            t = now_ns()
            if recs:
                starts += len(recs)
                last = max(r[1] for r in recs)
            c = cpu_ns(pid)
            if c - cpu > BUSY_CPU_NS or recs:
                busy_until = t
            cpu = c
            peak = max(peak, proc_status(pid, "VmRSS") or 0)
            if not L.alive():
                break
            if t - busy_until > STORM_QUIET * 1e9 or t > limit:
                break
        res["storm_writes"] = len(files)
        res["storm_write_s"] = (t_written - t0) / 1e9
        res["storm_starts"] = starts
        res["storm_last_start_s"] = ((last if last else t_written) - t0) / 1e9
        res["storm_quiet_s"] = (max(busy_until, last or 0) - t0) / 1e9
        res["storm_timed_out"] = now_ns() > limit
        if hwm_reset:
            peak = max(peak, proc_status(pid, "VmHWM") or 0)
        res["storm_peak_rss_kib"] = peak
        alive = L.alive()
        reacted = False
        if alive:
            fifo.drain(0.2)
            t1 = now_ns()
            touch(os.path.join(tree, "main.go"), 1)
            deadline = time.monotonic() + POST_STORM_TIMEOUT
            while time.monotonic() < deadline:
                recs = [r for r in fifo.wait(0.1) if r[1] > t1]
                if recs:
                    reacted = True
                    break
        res["storm_survived"] = alive and reacted
        res["storm_alive"] = alive

    return run


# ---------------------------------------------------------------------------
# Report


def fmt_ms(x):
    if x is None:
        return "–"
    return f"{x:.1f} ms" if x < 100 else f"{x:.0f} ms"


def fmt_s(x):
    if x is None:
        return "–"
    return f"{x * 1000:.0f} ms" if x < 1 else f"{x:.2f} s"


def ratio(x, base):
    if x is None or base in (None, 0):
        return ""
    return f" ({x / base:.2f}×)"


def pct(xs, p):
    xs = sorted(xs)
    if not xs:
        return None
    k = (len(xs) - 1) * p
    lo, hi = int(k), min(int(k) + 1, len(xs) - 1)
    return xs[lo] + (xs[hi] - xs[lo]) * (k - lo)


def summarise(results):
    for r in results.values():
        s = r.get("latency", {}).get("samples_ms", [])
        r["latency_median_ms"] = statistics.median(s) if s else None
        r["latency_p90_ms"] = pct(s, 0.9)


# One colour per tool, far enough apart to tell the curves from each other.
PLOT_COLOURS = ["#d62728", "#1f77b4", "#2ca02c", "#ff7f0e", "#9467bd", "#8c564b", "#17becf", "#7f7f7f"]


def plot(a, tools, results, docs_bench):
    data = os.path.join(docs_bench, "latency.tsv")
    with open(data, "w") as f:
        f.write("tool\tsample\tlatency_ms\n")
        for t in tools:
            for i, x in enumerate(results[t.key].get("latency", {}).get("samples_ms", [])):
                f.write(f"{t.key}\t{i}\t{x:.3f}\n")
    blocks = os.path.join(a.work, "latency-cdf.dat")
    plotted = []
    with open(blocks, "w") as f:
        for t in tools:
            s = sorted(results[t.key].get("latency", {}).get("samples_ms", []))
            if not s:
                continue
            f.write(f'"{t.label}"\n')
            for i, x in enumerate(s):
                f.write(f"{x:.3f} {(i + 1) / len(s):.4f}\n")
            f.write("\n\n")
            plotted.append(t.label)
    png = os.path.join(docs_bench, "latency.png")
    gp = os.path.join(docs_bench, "latency.gp")
    with open(gp, "w") as f:
        f.write(
            "# Generated by bench/bench.py: the latency distribution of each tool.\n"
            "set terminal pngcairo size 960,540 font ',10'\n"
            f"set output '{os.path.basename(png)}'\n"
            "set title 'Write to new program start, trivial build (empirical CDF)'\n"
            "set xlabel 'latency (ms, log scale)'\n"
            "set ylabel 'fraction of writes'\n"
            "set logscale x\n"
            "set grid\n"
            "set key right bottom\n"
            "set yrange [0:1.02]\n"
            "plot "
            + ", \\\n     ".join(
                f"'{os.path.basename(blocks)}' index {i} using 1:2 with steps linewidth 2 "
                f"linecolor rgb '{PLOT_COLOURS[i % len(PLOT_COLOURS)]}' title columnheader(1)"
                for i in range(len(plotted)))
            + "\n"
        )
    shutil.copy(blocks, os.path.join(docs_bench, os.path.basename(blocks)))
    subprocess.run(["gnuplot", os.path.basename(gp)], cwd=docs_bench, check=True)
    return png


def storm_state(s):
    if s.get("storm_survived"):
        return "survived"
    return "alive, but no reaction afterwards" if s.get("storm_alive") else "ended"


def target_rows(a, results):
    f, ref = results["frelvo"], results["reference"]
    rows = []

    def add(name, target, fv, rv, ok, shown):
        rows.append((name, target, shown, "met" if ok else "**missed**"))

    fm, rm = f.get("latency_median_ms"), ref.get("latency_median_ms")
    if fm and rm:
        add("latency median", "≤ 1.1× reference", fm, rm, fm <= 1.1 * rm, f"{fm / rm:.2f}× ({fmt_ms(fm)} vs {fmt_ms(rm)})")
    for n in [str(x) for x in a.sizes[1:]]:
        fs = f.get("startup", {}).get(n, {}).get("startup_s")
        rs = ref.get("startup", {}).get(n, {}).get("startup_s")
        if fs and rs:
            add(f"start-up, {int(n):,} dirs", "≤ 1.0× reference", fs, rs, fs <= rs, f"{fs / rs:.2f}× ({fmt_s(fs)} vs {fmt_s(rs)})")
    big = f.get("startup", {}).get(str(a.storm_size), {})
    rss = big.get("rss_kib")
    if rss:
        add("resident memory after start-up", "≤ 3.0 MiB", rss, None, rss <= 3072, f"{rss / 1024:.2f} MiB")
    anon = big.get("rss_anon_kib")
    if anon:
        add("of it anonymous", "≤ 1.2 MiB", anon, None, anon <= 1.2 * 1024, f"{anon / 1024:.2f} MiB")
    cpu = big.get("idle_cpu_ms")
    if cpu is not None:
        add("CPU while idle", "none", cpu, None, cpu < 1.0, f"{cpu:.2f} ms in {big.get('idle_s', 0):.0f} s")
    rbig = ref.get("startup", {}).get(str(a.storm_size), {})
    fq, rq = big.get("storm_quiet_s"), rbig.get("storm_quiet_s")
    if fq is not None and rq:
        ok = big.get("storm_survived") and fq <= 1.1 * rq
        add("storm survived, quiet", "survived, ≤ 1.1× reference", fq, rq, ok,
            f"{'survived' if big.get('storm_survived') else 'NOT survived'}, {fq / rq:.2f}× ({fmt_s(fq)} vs {fmt_s(rq)})")
    return rows


def report(a, tools, results, meta):
    summarise(results)
    docs_bench = os.path.join(a.docs, "bench")
    os.makedirs(docs_bench, exist_ok=True)
    png = plot(a, tools, results, docs_bench)
    with open(os.path.join(docs_bench, "results.json"), "w") as f:
        json.dump({"meta": meta, "results": results}, f, indent=1, sort_keys=True)
    F = results["frelvo"]
    sizes = [str(n) for n in a.sizes]
    big = str(a.storm_size)
    out = []
    w = out.append
    w("# Benchmarks\n")
    w("Generated by `bench/bench.sh` from one run up to its command lines; nothing there is typed in by hand. "
      "The sections after them come from their own scripts and runs, each named in it. "
      "Figures in brackets are ratios to frelvo's figure in the same run (below 1 is faster or smaller than frelvo).\n")
    w("## Machine and run\n")
    for k in ("date", "mode", "cores", "cpu", "memory", "kernel", "os"):
        w(f"- {k}: {meta[k]}")
    w(f"- versions: " + "; ".join(f"{k} {v}" for k, v in meta["versions"].items()))
    w(f"- limits: {meta['limits']}")
    if meta.get("load"):
        w(f"- load average (1, 5, 15 min) at the start and the end of the run: {meta['load']}; other work on the machine "
          f"shares its cores, which the tools meet alike because they take turns")
    w("")
    w("## What is measured\n")
    w(f"Each tool watches a generated project (a `main.go` on top and N directories in two levels, one `f.go` each) "
      f"and runs a trivial build (`true`); its \"program\" is `stamp`, a few lines of C that report their pid and start time "
      f"(CLOCK_MONOTONIC) on a FIFO and then wait for a signal. A reaction is the start of a new program.\n")
    w(f"- **Latency**: {a.writes} writes to `main.go` of the {a.latency_size:,}-directory tree, one at a time, in {a.rounds} "
      f"rounds in which the tools take turns (one launch per tool and round); from just before the "
      f"write to the new program's start. Each write overwrites the file's first bytes in place (one modify event). "
      f"After each reaction the run waits {QUIET_AFTER_SAMPLE * 1000:.0f} ms of quiet; starts in it are counted as extra.")
    w(f"- **Start-up**: the median of {a.launches} launches (for a peer, one when the first took over {REPEAT_BELOW_S:.0f} s "
      f"or failed), the tools taking turns, after one walk over the tree so that all meet a warm cache; each from launch "
      f"until a write in the last directory of the tree (sorted order) is reacted to; the "
      f"run writes there once per probe interval from the first program start on. The interval is 1.5× the tool's "
      f"median latency plus 10 ms (shown in the table), so that a tool that waits for quiet is not kept waiting by "
      f"the probes; the figure is therefore exact to about one interval. Time limits: "
      f"{', '.join(f'{int(n):,} dirs {a.limits[n]:.0f} s' for n in sizes)}.")
    w(f"- **Memory**: resident set (VmRSS) of the tool's own process after start-up on {int(big):,} directories "
      f"(its build and program not counted).")
    w(f"- **Idle CPU**: CPU time of all the tool's threads over {a.idle:.0f} idle seconds after start-up.")
    w(f"- **Storm**: {a.storm:,} writes as fast as possible, to files spread evenly over the {int(big):,}-directory tree; "
      f"survived = still running and reacting to one more write afterwards; programs started = programs that reported "
      f"their start (a program interrupted by the next cycle before its first instruction is not counted); peak RSS = VmHWM "
      f"reset before the storm; quiet after = from the first write until the tool has settled: its last program start or "
      f"the last 50 ms in which it used more than {BUSY_CPU_NS / 1e6:.0f} ms of CPU, whichever is later (the run waits "
      f"{STORM_QUIET:.0f} s of such quiet, at most {a.storm_limit:.0f} s). frelvo and the reference weather a storm in each of "
      f"their {a.launches} launches on this tree, and their quiet time is the median; the other figures come from the first launch.")
    w("")
    w("## Targets for frelvo (ratios to the reference loop of this run)\n")
    w("| figure | target | frelvo | result |")
    w("|---|---|---|---|")
    for name, target, shown, ok in target_rows(a, results):
        w(f"| {name} | {target} | {shown} | {ok} |")
    w("")
    w("## Latency\n")
    w(f"![latency distributions](bench/latency.png)\n")
    w("| tool | setting | median | p90 | missed | extra starts |")
    w("|---|---|---|---|---|---|")
    fm, fp = F.get("latency_median_ms"), F.get("latency_p90_ms")
    for t in tools:
        r = results[t.key]
        lat = r.get("latency", {})
        if lat.get("error") and not lat.get("samples_ms"):
            w(f"| {t.label} | {t.setting} | {lat['error']} | | | |")
            continue
        w(f"| {t.label} | {t.setting} | {fmt_ms(r['latency_median_ms'])}{ratio(r['latency_median_ms'], fm)} | "
          f"{fmt_ms(r['latency_p90_ms'])}{ratio(r['latency_p90_ms'], fp)} | {lat.get('missed', 0)} | {lat.get('extra_starts', 0)} |")
    w("")
    w("## Start-up\n")
    w("| tool | probe interval | " + " | ".join(f"{int(n):,} dirs" for n in sizes) + " |")
    w("|---|---|" + "---|" * len(sizes))
    for t in tools:
        cells = []
        for n in sizes:
            s = results[t.key].get("startup", {}).get(n, {})
            if "startup_s" in s:
                base = F.get("startup", {}).get(n, {}).get("startup_s")
                cells.append(fmt_s(s["startup_s"]) + ratio(s["startup_s"], base))
            else:
                cells.append(s.get("error", "not run"))
        w(f"| {t.label} | {results[t.key]['probe_s'] * 1000:.0f} ms | " + " | ".join(cells) + " |")
    w("")
    w(f"## Memory, idle CPU and the storm ({int(big):,} directories)\n")
    w("| tool | RSS after start-up | of it anonymous / file-backed | idle CPU | storm survived | programs started | peak RSS in storm | quiet after |")
    w("|---|---|---|---|---|---|---|---|")
    fb = F.get("startup", {}).get(big, {})
    for t in tools:
        s = results[t.key].get("startup", {}).get(big, {})
        if "startup_s" not in s:
            w(f"| {t.label} | {s.get('error', 'not run')} | | | | | | |")
            continue
        rss = s.get("rss_kib")
        peak = s.get("storm_peak_rss_kib")
        w(f"| {t.label} | {rss / 1024:.2f} MiB{ratio(rss, fb.get('rss_kib'))} | "
          f"{s.get('rss_anon_kib', 0) / 1024:.2f} / {s.get('rss_file_kib', 0) / 1024:.2f} MiB | {s['idle_cpu_ms']:.2f} ms | "
          f"{storm_state(s)} | "
          f"{s['storm_starts']} | {peak / 1024:.1f} MiB{ratio(peak, fb.get('storm_peak_rss_kib'))} | "
          f"{fmt_s(s['storm_quiet_s'])}{ratio(s['storm_quiet_s'], fb.get('storm_quiet_s'))}"
          f"{' (time limit)' if s.get('storm_timed_out') else ''} |")
    w("")
    w("## Command lines\n")
    w(f"Run from the tree's top directory, with `BENCH_FIFO` set, standard input from /dev/null (entr: the file list), "
      f"output to a log file. `$W` is the scratch directory `{os.path.relpath(a.work, a.repo)}`, `$T` the tree.\n")
    w("```sh")
    w(f"# this run\n{meta['cmdline']}")
    for t in tools:
        argv, stdin = t.command("$T")
        if stdin is not None:
            stdin.close()
        line = shlex.join(argv).replace(a.work, "$W").replace("'$T'", "$T").replace(a.repo + "/", "")
        if t.stdin_fn:
            line = "find $T -name '*.go' | sort | " + line
        w(f"# {t.label}: {t.setting}")
        w(line)
    w("```\n")
    w("frelvo's `.frelvo.toml` in each tree:\n")
    w("```toml")
    true = os.path.realpath(shutil.which("true"))
    w(f'buildcmd = "{true}"\nexcludedir = [".git", "tmp", "docs", "vendor"]\nprojectdir = "$T"\nruncmd = "$W/stamp"')
    w("```\n")
    w("The peers build and start through `sh -c 'true && exec stamp'` (chokidar-cli runs a command per change and never "
      "stops the last one, so it calls `bench/restart.sh`, which interrupts the program it started last). nodemon gets "
      "`--signal SIGINT` and `-e go` so that it interrupts like the others and watches the Go files; entr gets `-n` "
      "(no terminal) and `-r` (restart); reflex `-s` (restart a service). Raw data: `bench/results.json`, "
      "`bench/latency.tsv`; the plot's script: `bench/latency.gp`.\n")
    path = os.path.join(a.docs, "benchmarks.md" if not a.quick else "benchmarks-quick.md")
    # The sections between <!-- NAME:start --> and <!-- NAME:end --> come from
    # their own scripts (availability, burst, poll, save to screen) or runs:
    # kept as they stand, in their order.
    kept = ""
    if os.path.exists(path):
        with open(path) as f:
            old = f.read()
        for m in re.finditer(r"<!-- ([a-z0-9-]+):start -->.*?<!-- \1:end -->", old, re.S):
            kept += "\n" + m.group(0) + "\n"
    with open(path, "w") as f:
        f.write("\n".join(out) + kept)
    return path


SUMMARY_START = "<!-- bench-summary:start -->"
SUMMARY_END = "<!-- bench-summary:end -->"


def summary_block(a, tools, results, meta):
    """The README's short table, from the same figures as the report."""
    F = results["frelvo"]
    big, huge = str(a.storm_size), str(a.sizes[-1])
    out = [f"Measured {meta['date']} on {meta['cores']} cores ({meta['cpu']}); in brackets the ratio to frelvo.", ""]
    sizes = [big] if huge == big else [big, huge]
    out.append("| tool | setting | latency (median) | " + " | ".join(f"start-up, {int(n):,} dirs" for n in sizes) +
               f" | memory, {int(big):,} dirs | {a.storm:,}-write storm |")
    out.append("|---|---|---|" + "---|" * len(sizes) + "---|---|")
    fm = F.get("latency_median_ms")
    fbig = F.get("startup", {}).get(big, {})
    fhuge = F.get("startup", {}).get(huge, {})
    for t in tools:
        r = results[t.key]
        sb = r.get("startup", {}).get(big, {})
        sh = r.get("startup", {}).get(huge, {})
        lat = r.get("latency_median_ms")
        cells = [fmt_ms(lat) + ratio(lat, fm) if lat else r.get("latency", {}).get("error", "–")]
        for s, base in ((sb, fbig), (sh, fhuge))[: len(sizes)]:
            cells.append(fmt_s(s["startup_s"]) + ratio(s["startup_s"], base.get("startup_s")) if "startup_s" in s
                         else s.get("error", "–"))
        if "startup_s" in sb:
            cells.append(f"{sb['rss_kib'] / 1024:.1f} MiB{ratio(sb['rss_kib'], fbig.get('rss_kib'))}")
            state = storm_state(sb)
            n = sb["storm_starts"]
            limit = " (time limit)" if sb.get("storm_timed_out") else ""
            cells.append(f"{state}, {n} program start{'s' if n != 1 else ''}, quiet after "
                         f"{fmt_s(sb['storm_quiet_s'])}{limit}")
        else:
            cells += ["–", "–"]
        out.append(f"| {t.label} | {t.setting} | " + " | ".join(cells) + " |")
    return "\n".join(out)


def write_section(path, start, end, block):
    """Puts block (which begins with start and ends with end) in place of the
    file's section between those markers, or at its end when it has none."""
    text = open(path).read() if os.path.exists(path) else "# Benchmarks\n"
    i, j = text.find(start), text.find(end)
    if i >= 0 and j > i:
        text = text[:i] + block + text[j + len(end) + 1:]
    else:
        text = text.rstrip("\n") + "\n\n" + block
    with open(path, "w") as f:
        f.write(text)


def command_lines(tools, results, work, repo):
    """Each tool's command line as it ran, for a report's sh block."""
    out = ["```sh"]
    for t in tools:
        argv = results[t.key].get("argv", [])
        line = shlex.join(argv).replace(work, "$W").replace(repo + "/", "")
        out.append(f"# {t.label}: {t.setting}\n{line}")
    out.append("```\n")
    return out


def update_summaries(a, block):
    """Rewrites the block between the summary markers wherever they stand."""
    done = []
    for rel in ("README.md",):
        path = os.path.join(a.repo, rel)
        if not os.path.exists(path):
            continue
        with open(path) as f:
            text = f.read()
        i, j = text.find(SUMMARY_START), text.find(SUMMARY_END)
        if i < 0 or j < i:
            continue
        text = text[: i + len(SUMMARY_START)] + "\n" + block + "\n" + text[j:]
        with open(path, "w") as f:
            f.write(text)
        done.append(rel)
    return done


# ---------------------------------------------------------------------------


def version(argv):
    try:
        p = subprocess.run(argv, capture_output=True, text=True, timeout=20)
        return (p.stdout or p.stderr).strip().splitlines()[0]
    except Exception:  # a missing version is no reason to stop a run
        return "unknown"


def dpkg_version(pkg):
    return version(["dpkg-query", "-W", "-f=${Version}", pkg])


def cores_text():
    """The cores the run may use: "2 of 15" when it is bound to fewer than the
    machine has (taskset), else the machine's count."""
    total = os.cpu_count()
    usable = len(os.sched_getaffinity(0))
    return f"{usable} of {total}" if usable < total else str(total)


def machine(a, tools):
    cpu = "unknown"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    mem = "unknown"
    with open("/proc/meminfo") as f:
        mem = f"{int(f.readline().split()[1]) / 1024 / 1024:.1f} GiB"
    osname = "unknown"
    if os.path.exists("/etc/os-release"):
        with open("/etc/os-release") as f:
            for line in f:
                if line.startswith("PRETTY_NAME="):
                    osname = line.split("=", 1)[1].strip().strip('"')
    commit = version(["git", "-C", a.repo, "rev-parse", "--short", "HEAD"])
    versions = {"frelvo": f"{version([a.frelvo, 'version'])} (source tree at commit {commit})"}
    keys = {t.key for t in tools}
    if "reflex" in keys:
        versions["reflex"] = dpkg_version("reflex")
    if "entr" in keys:
        versions["entr"] = dpkg_version("entr")
    if "nodemon" in keys:
        versions["nodemon"] = version([a.nodemon, "--version"])
    if "chokidar" in keys:
        versions["chokidar-cli"] = version([a.chokidar, "--version"]).split()[-1]
    if "nodemon" in keys or "chokidar" in keys:
        versions["node"] = version(["node", "--version"])
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    with open("/proc/sys/fs/inotify/max_user_watches") as f:
        watches = f.read().strip()
    return {
        "date": time.strftime("%Y-%m-%d %H:%M %Z"),
        "mode": "quick" if a.quick else "full",
        "cores": cores_text(),
        "cpu": cpu,
        "memory": mem,
        "kernel": platform.release(),
        "os": osname,
        "versions": versions,
        "limits": f"open files {soft}, inotify watches per user {watches}",
        "cmdline": os.environ.get("BENCH_CMDLINE") or shlex.join(sys.argv),
        "load_start": "/".join(f"{x:.1f}" for x in os.getloadavg()),
    }


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--frelvo", required=True)
    p.add_argument("--work", required=True)
    p.add_argument("--repo", required=True)
    p.add_argument("--docs", help="where benchmarks.md and bench/ go (default: REPO/docs, or WORK when --quick)")
    p.add_argument("--quick", action="store_true", help="small trees and few samples")
    p.add_argument("--only", help="comma-separated tool keys")
    p.add_argument("--reflex")
    p.add_argument("--entr")
    p.add_argument("--nodemon")
    p.add_argument("--chokidar")
    p.add_argument("--report-from", metavar="RESULTS_JSON",
                   help="write the report again from a run's results.json, measuring nothing")
    a = p.parse_args()
    a.bench_dir = os.path.dirname(os.path.abspath(__file__))
    a.work = os.path.abspath(a.work)
    a.repo = os.path.abspath(a.repo)
    a.docs = os.path.abspath(a.docs or (a.work if a.quick else os.path.join(a.repo, "docs")))
    a.stamp = os.path.join(a.work, "stamp")
    a.refloop = os.path.join(a.work, "refloop")
    if a.quick:
        a.writes, a.sizes, a.storm, a.idle, a.storm_limit = 10, [1000, 5000], 500, 3.0, 30.0
        a.rounds, a.launches = 2, 2
        a.limits = {"1000": 30.0, "5000": 30.0}
    else:
        # The medians are judged against margins of a few per cent: 50 samples
        # in 5 rounds moved by as much between runs on a shared machine.
        a.writes, a.sizes, a.storm, a.idle, a.storm_limit = 200, [1000, 20000, 100000], 2000, 10.0, 60.0
        a.rounds, a.launches = 10, 5
        a.limits = {"1000": 30.0, "20000": 60.0, "100000": 90.0}
    a.latency_size = a.sizes[0]
    a.storm_size = a.sizes[1]
    # entr holds one descriptor per file: give every tool as many as allowed.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    try:
        resource.setrlimit(resource.RLIMIT_NOFILE, (1 << 20, 1 << 20))
    except (ValueError, OSError):
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    tools = make_tools(a)
    if a.only:
        keep = set(a.only.split(",")) | {"frelvo", "reference"}
        tools = [t for t in tools if t.key in keep]
    if a.report_from:
        with open(a.report_from) as f:
            saved = json.load(f)
        meta, results = saved["meta"], saved["results"]
        tools = [t for t in tools if t.key in results]
        finish(a, tools, results, meta)
        return
    meta = machine(a, tools)
    trees = {}
    for n in a.sizes:
        root = os.path.join(a.work, "trees", str(n))
        print(f"tree of {n:,} directories: {root}", flush=True)
        make_tree(root, n)
        trees[str(n)] = root
    logs = os.path.join(a.work, "logs")
    os.makedirs(logs, exist_ok=True)

    results = {t.key: {"startup": {}} for t in tools}
    logs_of = {}
    for t in tools:
        logs_of[t.key] = os.path.join(logs, f"{t.key}.log")
        if os.path.exists(logs_of[t.key]):
            os.unlink(logs_of[t.key])

    # Tools take turns, round by round, so that a change in the machine's load
    # during the run falls on all of them alike.
    per_round = -(-a.writes // a.rounds)
    for rnd in range(a.rounds):
        for t in tools:
            t_case = time.monotonic()
            r = case_latency(a, t, trees[str(a.latency_size)], logs_of[t.key], per_round)
            acc = results[t.key].setdefault("latency", {"samples_ms": [], "missed": 0, "extra_starts": 0})
            acc["samples_ms"] += r["samples_ms"]
            acc["missed"] += r["missed"]
            acc["extra_starts"] += r["extra_starts"]
            if r.get("error"):
                acc.setdefault("error", r["error"])
            print(f"{t.label:18} latency round {rnd + 1}: {len(r['samples_ms'])} samples, missed {r['missed']}, "
                  f"extra {r['extra_starts']} {r.get('error', '')} [{time.monotonic() - t_case:.0f} s]", flush=True)
    for t in tools:
        s = results[t.key]["latency"]["samples_ms"]
        if s:
            t.probe = max(0.01, 1.5 * statistics.median(s) / 1000 + 0.01)
        results[t.key]["probe_s"] = t.probe
        print(f"{t.label:18} latency median {statistics.median(s) if s else float('nan'):.2f} ms", flush=True)

    # Start-up: the median of a few launches; one for a peer whose first
    # launch took long or failed (frelvo and the reference always get all). Memory, idle CPU and the storm come from the
    # first launch on the storm tree.
    for n in a.sizes:
        k = str(n)
        warm(trees[k])
        for rep in range(a.launches):
            for t in tools:
                prev = results[t.key]["startup"].get(k)
                slow = not prev or "startup_s" not in prev or prev["startup_s"] > REPEAT_BELOW_S
                if rep > 0 and slow and t.key not in ("frelvo", "reference"):
                    continue
                t_case = time.monotonic()
                more = None
                if n == a.storm_size and rep == 0:
                    more = idle_and_storm(a, n, trees[k])
                elif n == a.storm_size and t.key in ("frelvo", "reference"):
                    # The storm's quiet time is a target too: more than one sample.
                    more = idle_and_storm(a, n, trees[k], idle=False)
                s = case_startup(a, t, trees[k], n, a.limits[k], logs_of[t.key], more)
                extra = ""
                if "storm_starts" in s:
                    extra = (f", idle CPU {s.get('idle_cpu_ms', 0):.2f} ms, storm starts {s['storm_starts']}, "
                             f"quiet {s['storm_quiet_s']:.2f} s, survived {s['storm_survived']}")
                print(f"{t.label:18} start-up {n:>6} #{rep + 1}: {s.get('startup_s', float('nan')):.3f} s, "
                      f"RSS {s.get('rss_kib', 0) / 1024:.1f} MiB{extra} {s.get('error', '')} "
                      f"[{time.monotonic() - t_case:.0f} s]", flush=True)
                if rep == 0:
                    s["startup_runs_s"] = [s["startup_s"]] if "startup_s" in s else []
                    results[t.key]["startup"][k] = s
                elif "startup_s" in s:
                    prev["startup_runs_s"].append(s["startup_s"])
                    prev["startup_s"] = statistics.median(prev["startup_runs_s"])
                    if "storm_quiet_s" in s and "storm_quiet_s" in prev:
                        runs = prev.setdefault("storm_quiet_runs_s", [prev["storm_quiet_s"]])
                        runs.append(s["storm_quiet_s"])
                        prev["storm_quiet_s"] = statistics.median(runs)
                        prev["storm_survived"] = prev["storm_survived"] and s["storm_survived"]
    meta["load"] = meta["load_start"] + " and " + "/".join(f"{x:.1f}" for x in os.getloadavg())
    finish(a, tools, results, meta)


def finish(a, tools, results, meta):
    path = report(a, tools, results, meta)
    print(f"wrote {path}")
    block = summary_block(a, tools, results, meta)
    if a.quick:
        print(block)
    else:
        for rel in update_summaries(a, block):
            print(f"updated the summary in {rel}")
    for name, target, shown, ok in target_rows(a, results):
        print(f"target {name}: {target}: {shown}: {ok}")


if __name__ == "__main__":
    main()
