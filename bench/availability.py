#!/usr/bin/env python3
"""Availability during rebuilds: a client on 127.0.0.1 sends requests one
after another to the example server while the server's source is edited N
times, for frelvo with a held socket (the listen key), frelvo without it (the
example retrying its own listen), frelvo waiting for the old server's end
(stopTimeout, the example without its retry) and peer tools set up to restart
the same server. Reports failed requests, the longest time without an answer and the
time from each save to the first answer of the new version. Run by
bench/availability.sh; not a test."""

import argparse
import datetime
import json
import os
import shlex
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench  # noqa: E402  (the report helpers)

GREETING = "Hello from the frelvo example!"
PAUSE_S = 0.002  # between two requests of the client
REQUEST_TIMEOUT_S = 2.0
FIRST_START_S = 180.0
NEW_ANSWER_S = 60.0
SETTLE_S = 1.0  # between an edit's new answer and the next edit
AVAIL_START = "<!-- availability:start -->"
AVAIL_END = "<!-- availability:end -->"


def now():
    return time.monotonic()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def get(port):
    """One request on a fresh connection: the body, or None on any failure."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=REQUEST_TIMEOUT_S) as s:
            s.sendall(b"GET / HTTP/1.0\r\n\r\n")
            data = b""
            while True:
                chunk = s.recv(4096)
                if not chunk:
                    break
                data += chunk
    except OSError:
        return None
    head, _, body = data.partition(b"\r\n\r\n")
    return body.decode(errors="replace") if head.startswith(b"HTTP/1.") and b" 200 " in head else None


class Client(threading.Thread):
    """Requests one after another until stopped or its bounds are reached."""

    def __init__(self, port, max_requests, max_seconds):
        super().__init__(daemon=True)
        self.port = port
        self.max_requests = max_requests
        self.deadline = now() + max_seconds
        self.stopped = threading.Event()
        self.records = []  # (start, end, body or None)

    def run(self):
        while not self.stopped.is_set() and len(self.records) < self.max_requests and now() < self.deadline:
            t0 = now()
            body = get(self.port)
            self.records.append((t0, now(), body))
            time.sleep(PAUSE_S)

    def first_with(self, tag, since):
        for t0, t1, body in list(self.records):
            if t0 >= since and body and tag in body:
                return t1
        return None


def with_tag(src, tag):
    return src.replace(f'"{GREETING}"', f'"{GREETING} {tag}"', 1)


def overwrite(path, content):
    """One write at offset 0, no truncation: the content keeps its length, so one notification."""
    fd = os.open(path, os.O_WRONLY)
    try:
        os.write(fd, content.encode())
    finally:
        os.close(fd)


def servers_of(project):
    """Pids of the example servers built into project/tmp (some tools start them in groups of their own)."""
    exe = os.path.join(project, "tmp", "tmp_bin")
    pids = []
    for d in os.listdir("/proc"):
        if d.isdigit():
            try:
                if os.readlink(f"/proc/{d}/exe").startswith(exe):
                    pids.append(int(d))
            except OSError:
                pass
    return pids


class Tool:
    def __init__(self, key, label, setting, argv, stdin=None, prepare=None):
        self.key, self.label, self.setting = key, label, setting
        self.argv_fn, self.stdin_fn, self.prepare_fn = argv, stdin, prepare


def make_tools(a):
    build = "go build -o tmp/tmp_bin ."
    buildrun = f"{build} && exec tmp/tmp_bin"
    tools = []

    def frelvo_conf(listen, stop=False):
        def write(project, port):
            with open(os.path.join(project, ".frelvo.toml"), "w") as f:
                f.write(
                    'buildcmd = "go build -o tmp/tmp_bin"\n'
                    'excludedir = [".git", "tmp", "docs", "vendor"]\n'
                    f'projectdir = "{project}"\n'
                    'runcmd = "tmp/tmp_bin"\n'
                    + (f'listen = ["127.0.0.1:{port}"]\n' if listen else "")
                    + ('stopsignal = "SIGTERM"\nstoptimeout = "5s"\n' if stop else "")
                )
            if stop:
                # A server that neither takes the held socket nor retries its
                # listen: one try, as most servers make.
                serve = os.path.join(project, "serve", "serve.go")
                with open(serve) as f:
                    src = f.read()
                retry = "const listenRetry = 5 * time.Second"
                if retry not in src:
                    raise SystemExit(f"availability: {serve} no longer has {retry!r}")
                with open(serve, "w") as f:
                    f.write(src.replace(retry, "const listenRetry = 0", 1))
        return write

    tools.append(Tool("frelvo-listen", "frelvo, listen", 'listen = ["127.0.0.1:PORT"]',
                      lambda p: [a.frelvo, "run"], prepare=frelvo_conf(True)))
    tools.append(Tool("frelvo", "frelvo, no listen", "no listen key (the example retries its listen)",
                      lambda p: [a.frelvo, "run"], prepare=frelvo_conf(False)))
    tools.append(Tool("frelvo-stop", "frelvo, stopTimeout",
                      'stopSignal = "SIGTERM", stopTimeout = "5s", no listen key; the example without its listen retry',
                      lambda p: [a.frelvo, "run"], prepare=frelvo_conf(False, stop=True)))
    if a.reflex:
        tools.append(Tool("reflex", "reflex -s", "restart a service, no delay",
                          lambda p: [a.reflex, "-s", "-d", "none", "-r", r"\.go$", "--", "sh", "-c", buildrun]))
    if a.entr:
        def go_files(project):
            names = []
            for dp, dn, fn in os.walk(project):
                dn[:] = sorted(d for d in dn if d != "tmp")
                names += [os.path.join(dp, n) for n in sorted(fn) if n.endswith(".go")]
            return "\n".join(names) + "\n"
        tools.append(Tool("entr", "entr -r", "restart, no terminal",
                          lambda p: [a.entr, "-n", "-r", "sh", "-c", buildrun], stdin=go_files))
    if a.nodemon:
        tools.append(Tool("nodemon", "nodemon", "interrupt with SIGINT, watch .go files",
                          lambda p: [a.nodemon, "--signal", "SIGINT", "-e", "go", "--exec", buildrun]))
    if a.chokidar:
        def restart_cmd(project):
            script = os.path.join(project, "tmp", "build.sh")
            return f"{a.restart} {project}/tmp/chokidar.pid {script} tmp/tmp_bin"

        def build_script(project, port):
            os.makedirs(os.path.join(project, "tmp"), exist_ok=True)
            with open(os.path.join(project, "tmp", "build.sh"), "w") as f:
                f.write(f"#!/bin/sh\nexec {build}\n")
            os.chmod(os.path.join(project, "tmp", "build.sh"), 0o755)

        tools.append(Tool("chokidar", "chokidar-cli", "default (debounce 400 ms), bench/restart.sh",
                          lambda p: [a.chokidar, "**/*.go", "--initial", "--silent", "-c", restart_cmd(p)],
                          prepare=build_script))
        tools.append(Tool("chokidar-0", "chokidar-cli -d 0", "debounce 0 ms, bench/restart.sh",
                          lambda p: [a.chokidar, "**/*.go", "--initial", "--silent", "-d", "0", "-c",
                                     restart_cmd(p)],
                          prepare=build_script))
    return tools


def fresh_project(a, key):
    project = os.path.join(a.work, "proj-" + key)
    shutil.rmtree(project, ignore_errors=True)
    shutil.copytree(os.path.join(a.repo, "example"), project)
    main = os.path.join(project, "main.go")
    with open(main) as f:
        src = f.read()
    with open(main, "w") as f:
        f.write(with_tag(src, "v00"))
    return project, src


def go_env(a, port):
    return dict(os.environ, HELLO_ADDR=f"127.0.0.1:{port}", GOCACHE=os.path.join(a.work, "gocache"),
                GOPATH=os.path.join(a.work, "gopath"), GOPROXY="off", GOFLAGS="", SHELL="/bin/sh")


def program_start(a, runs=15):
    """Median time from exec of the built example to its first answer, the new program's own start."""
    project, _ = fresh_project(a, "start")
    port = free_port()
    env = go_env(a, port)
    subprocess.run(["go", "build", "-o", "tmp/tmp_bin", "."], cwd=project, env=env, check=True)
    times = []
    for _ in range(runs):
        t0 = now()
        p = subprocess.Popen(["tmp/tmp_bin"], cwd=project, env=env, stdout=subprocess.DEVNULL)
        while get(port) is None and now() - t0 < 10:
            time.sleep(0.0005)
        times.append(now() - t0)
        p.send_signal(signal.SIGINT)
        p.wait()
    return statistics.median(times)


def measure_once(a, tool):
    project, src = fresh_project(a, tool.key)
    port = free_port()
    env = go_env(a, port)
    if tool.prepare_fn:
        tool.prepare_fn(project, port)
    log = open(os.path.join(a.work, f"availability-{tool.key}.log"), "wb")
    argv = tool.argv_fn(project)
    log.write(f"== {shlex.join(argv)}\n".encode())
    log.flush()
    stdin = subprocess.PIPE if tool.stdin_fn else subprocess.DEVNULL
    proc = subprocess.Popen(argv, cwd=project, env=env, stdin=stdin, stdout=log, stderr=subprocess.STDOUT,
                            start_new_session=True)
    if tool.stdin_fn:
        proc.stdin.write(tool.stdin_fn(project).encode())
        proc.stdin.close()
    result = {"argv": argv}
    try:
        deadline = now() + FIRST_START_S
        while now() < deadline and proc.poll() is None:
            body = get(port)
            if body and "v00" in body:
                break
            time.sleep(0.05)
        else:
            result["error"] = "no first answer"
            return result
        client = Client(port, max_requests=a.edits * 20000, max_seconds=a.edits * (NEW_ANSWER_S + SETTLE_S + 5))
        client.start()
        time.sleep(SETTLE_S)
        saves = []
        for i in range(1, a.edits + 1):
            tag = f"v{i:02d}"
            t_save = now()
            overwrite(os.path.join(project, "main.go"), with_tag(src, tag))
            t_new = None
            while now() - t_save < NEW_ANSWER_S and client.is_alive():
                t_new = client.first_with(tag, t_save)
                if t_new:
                    break
                time.sleep(0.005)
            saves.append((t_save, t_new))
            time.sleep(SETTLE_S)
        client.stopped.set()
        client.join()
        recs = client.records
        ok_ends = [t1 for _, t1, body in recs if body is not None]
        gaps = [b - e for e, b in zip(ok_ends, ok_ends[1:])]
        save_to_new = [t_new - t_save for t_save, t_new in saves if t_new is not None]
        # The switch: from the old version's last answer to the new one's first.
        switches = []
        for i, (t_save, t_new) in enumerate(saves, start=1):
            tag = f"v{i:02d}"
            first = next((k for k, (t0, _, body) in enumerate(recs)
                          if t0 >= t_save and body and tag in body), None)
            prev = next((recs[k][1] for k in range(first - 1, -1, -1) if recs[k][2] is not None), None) \
                if first else None
            if first is not None and prev is not None:
                switches.append(recs[first][1] - prev)
        # Where the longest gaps lie: seconds after the save before them, and
        # before the new version's first answer (negative: the gap ends after it).
        widest = sorted(zip(gaps, ok_ends), reverse=True)[:5]
        where = []
        for gap, end in widest:
            before = [(ts, tn) for ts, tn in saves if ts <= end]
            ts, tn = before[-1] if before else (None, None)
            where.append({"gap_s": gap, "after_save_s": None if ts is None else end - ts,
                          "before_new_answer_s": None if tn is None else tn - (end + gap)})
        result.update(
            requests=len(recs),
            failed=sum(1 for r in recs if r[2] is None),
            longest_gap_s=max(gaps) if gaps else None,
            save_to_new_s=save_to_new,
            missed_versions=sum(1 for _, t in saves if t is None),
            widest_gaps=where,
            switch_gaps_s=switches,
            longest_switch_gap_s=max(switches) if switches else None,
        )
        if save_to_new:
            result["save_to_new_median_s"] = statistics.median(save_to_new)
            result["save_to_new_max_s"] = max(save_to_new)
        return result
    finally:
        if proc.pid > 1:
            try:
                os.killpg(proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        proc.wait()
        for pid in servers_of(project):
            if pid > 1:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
        log.close()


def merge(runs):
    """One tool's rounds as one result: counts summed, worst cases kept, samples pooled."""
    bad = [r for r in runs if "error" in r]
    if bad:
        return bad[0]
    save_to_new = [x for r in runs for x in r["save_to_new_s"]]
    switches = [x for r in runs for x in r["switch_gaps_s"]]
    out = {
        "argv": runs[0]["argv"],
        "rounds": len(runs),
        "requests": sum(r["requests"] for r in runs),
        "failed": sum(r["failed"] for r in runs),
        "longest_gap_s": max((r["longest_gap_s"] for r in runs if r["longest_gap_s"] is not None), default=None),
        "save_to_new_s": save_to_new,
        "switch_gaps_s": switches,
        "longest_switch_gap_s": max(switches) if switches else None,
        "missed_versions": sum(r["missed_versions"] for r in runs),
        "widest_gaps": [g for r in runs for g in r["widest_gaps"]],
    }
    if save_to_new:
        out["save_to_new_median_s"] = statistics.median(save_to_new)
        out["save_to_new_max_s"] = max(save_to_new)
    return out


def fmt_ms(s):
    return "–" if s is None else f"{s * 1000:.1f} ms" if s < 1 else f"{s:.2f} s"


def report(a, tools, results, meta):
    docs_bench = os.path.join(a.docs, "bench")
    os.makedirs(docs_bench, exist_ok=True)
    with open(os.path.join(docs_bench, "availability.json"), "w") as f:
        json.dump({"meta": meta, "results": results}, f, indent=1, sort_keys=True)
    dat = os.path.join(docs_bench, "availability.dat")
    with open(dat, "w") as f:
        f.write("tool\tfailed\tlongest_gap_ms\tsave_to_new_median_ms\tswitch_gap_ms\n")
        for t in tools:
            r = results[t.key]
            if "error" in r:
                continue
            f.write(f'"{t.label}"\t{r["failed"]}\t{(r["longest_gap_s"] or 0) * 1000:.2f}\t'
                    f'{r.get("save_to_new_median_s", 0) * 1000:.2f}\t'
                    f'{(r.get("longest_switch_gap_s") or 0) * 1000:.2f}\n')
    gp = os.path.join(docs_bench, "availability.gp")
    with open(gp, "w") as f:
        f.write(
            "# Generated by bench/availability.py: availability of the example server during rebuilds.\n"
            "set terminal pngcairo size 960,720 font ',10'\n"
            "set output 'availability.png'\n"
            "set multiplot layout 2,1 title 'Example server during rebuilds, client on 127.0.0.1'\n"
            "set style data histograms\n"
            "set style fill solid 0.8 border -1\n"
            "set boxwidth 0.7\n"
            "set grid ytics\n"
            "set logscale y\n"
            "set xtics noenhanced\n"
            "unset key\n"
            "set key top left\n"
            "set ylabel 'time without an answer (ms)'\n"
            "plot 'availability.dat' using 3:xtic(1) skip 1 linecolor rgb '#1f77b4' title 'longest', \\\n"
            "     '' using 5 skip 1 linecolor rgb '#ff7f0e' title 'longest at the switch'\n"
            "unset key\n"
            "set ylabel 'save to new answer, median (ms)'\n"
            "plot 'availability.dat' using 4:xtic(1) skip 1 linecolor rgb '#d62728'\n"
            "unset multiplot\n"
        )
    subprocess.run(["gnuplot", "availability.gp"], cwd=docs_bench, check=True)

    fl, f0 = results.get("frelvo-listen", {}), results.get("frelvo", {})
    out = [AVAIL_START, "## Availability during rebuilds\n",
           f"Generated by `bench/availability.sh` ({meta['date']}, {meta['cores']} cores, {meta['kernel']}; "
           f"{meta['versions']}). The example server (`example/`) under each tool; a client on 127.0.0.1 sends "
           f"`GET /` on a fresh connection, one request after another with a {PAUSE_S * 1000:.0f} ms pause "
           f"(each bounded by {REQUEST_TIMEOUT_S:.0f} s) while `main.go` is saved {a.edits} times in each of {a.rounds} rounds (the tools take turns, each "
           f"started afresh per round) "
           f"({SETTLE_S:.0f} s after the previous version first answered), each save one in-place write that "
           f"changes the greeting's version tag. A failed request is a refused or reset connection, a time-out or "
           f"an answer other than 200. The longest time without an answer is the longest interval between two "
           f"successive answers; save to new answer is from the write to the end of the first answer that shows "
           f"the new tag. The switch is the interval from the old version's last answer to the new version's first, the time the restart itself leaves the client without an answer; longer gaps elsewhere fall in the builds, when the compiler takes every core from the server and the client alike. The example's own start (exec to its first answer, run alone): "
           f"{fmt_ms(meta['program_start_s'])} (median of 15).\n",
           "| tool | setting | requests | failed | longest without an answer | of it at the switch (longest) | save to new answer (median / max) | versions never seen |",
           "|---|---|---|---|---|---|---|---|"]
    for t in tools:
        r = results[t.key]
        if "error" in r:
            out.append(f"| {t.label} | {t.setting} | {r['error']} | | | | | |")
            continue
        out.append(f"| {t.label} | {t.setting} | {r['requests']} | {r['failed']} | {fmt_ms(r['longest_gap_s'])} | "
                   f"{fmt_ms(r.get('longest_switch_gap_s'))} | "
                   f"{fmt_ms(r.get('save_to_new_median_s'))} / {fmt_ms(r.get('save_to_new_max_s'))} | "
                   f"{r['missed_versions']} |")
    out.append("")
    if "failed" in fl and "save_to_new_median_s" in f0 and "save_to_new_median_s" in fl:
        ratio = fl["save_to_new_median_s"] / f0["save_to_new_median_s"]
        sw = fl.get("longest_switch_gap_s")
        gap_ok = sw is not None and sw <= meta["program_start_s"] + PAUSE_S
        out.append("Targets for frelvo with `listen`:\n")
        out.append(f"- no failed request: {fl['failed']} failed ({'met' if fl['failed'] == 0 else 'missed'})")
        out.append(f"- no gap at the switch longer than the new program's start (plus the client's pause): "
                   f"{fmt_ms(sw)} against {fmt_ms(meta['program_start_s'] + PAUSE_S)} "
                   f"({'met' if gap_ok else 'missed'})")
        out.append(f"- save to new answer within 1.05× of frelvo without `listen`: "
                   f"{fmt_ms(fl['save_to_new_median_s'])} against {fmt_ms(f0['save_to_new_median_s'])}, "
                   f"{ratio:.2f}× ({'met' if ratio <= 1.05 else 'missed'})\n")
    out.append("![availability](bench/availability.png)\n")
    out.append("Command lines (in the project copy, `HELLO_ADDR=127.0.0.1:PORT`, a shared `GOCACHE`, "
               "`GOPROXY=off`; entr reads the `.go` files' names on its standard input; chokidar-cli runs "
               "`bench/restart.sh`, which interrupts the server it started last):\n")
    out += bench.command_lines(tools, results, a.work, a.repo)
    out.append("Raw data: `bench/availability.json`; the plot's script: `bench/availability.gp`.")
    out.append(AVAIL_END)
    block = "\n".join(out) + "\n"

    path = os.path.join(a.docs, "benchmarks.md" if not a.quick else "benchmarks-quick.md")
    bench.write_section(path, AVAIL_START, AVAIL_END, block)
    return path


def tool_version(argv):
    try:
        return subprocess.run(argv, capture_output=True, text=True, timeout=30).stdout.strip().splitlines()[0]
    except (OSError, IndexError, subprocess.TimeoutExpired):
        return "?"


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--frelvo", required=True)
    p.add_argument("--work", required=True)
    p.add_argument("--repo", required=True)
    p.add_argument("--docs")
    p.add_argument("--edits", type=int, default=5, help="saves per tool and round")
    p.add_argument("--rounds", type=int, default=4)
    p.add_argument("--quick", action="store_true")
    p.add_argument("--only", default="")
    for peer in ("reflex", "entr", "nodemon", "chokidar"):
        p.add_argument("--" + peer, default="")
    a = p.parse_args()
    a.docs = a.docs or (a.work if a.quick else os.path.join(a.repo, "docs"))
    a.restart = os.path.join(a.repo, "bench", "restart.sh")
    if a.quick:
        a.edits, a.rounds = min(a.edits, 3), 1
    tools = make_tools(a)
    if a.only:
        keep = set(a.only.split(",")) | {"frelvo", "frelvo-listen"}
        tools = [t for t in tools if t.key in keep]
    os.makedirs(a.work, exist_ok=True)
    # A warm cache, so the first build of every tool compiles the same little.
    warm, _ = fresh_project(a, "warm")
    subprocess.run(["go", "build", "-o", "tmp/tmp_bin", "."], cwd=warm, env=go_env(a, 0), check=True)
    meta = {
        "date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
        "cores": bench.cores_text(),
        "kernel": os.uname().release,
        "program_start_s": program_start(a),
        "versions": "; ".join(
            [tool_version([a.frelvo, "version"]).join(["frelvo ", ""]), tool_version(["go", "version"])]
            + [f"{k} {tool_version(v)}" for k, v in (
                ("nodemon", [a.nodemon, "--version"]) if a.nodemon else (None, None),
                ("chokidar-cli", [a.chokidar, "--version"]) if a.chokidar else (None, None)) if k]),
        "edits": a.edits,
        "rounds": a.rounds,
    }
    # The tools take turns, a.edits saves each per round, so that drift in the
    # machine reaches them alike.
    runs = {t.key: [] for t in tools}
    for n in range(1, a.rounds + 1):
        for t in tools:
            print(f"availability: round {n}/{a.rounds}, {t.label} ...", flush=True)
            runs[t.key].append(measure_once(a, t))
    results = {}
    for t in tools:
        results[t.key] = merge(runs[t.key])
        r = results[t.key]
        print(f"{t.label}:", flush=True)
        print(f"  {r.get('error') or ''}requests {r.get('requests')}, failed {r.get('failed')}, "
              f"longest gap {fmt_ms(r.get('longest_gap_s'))} (at the switch "
              f"{fmt_ms(r.get('longest_switch_gap_s'))}), save to new answer median "
              f"{fmt_ms(r.get('save_to_new_median_s'))}", flush=True)
    print("wrote", report(a, tools, results, meta))


if __name__ == "__main__":
    main()
