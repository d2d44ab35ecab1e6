#!/usr/bin/env python3
"""Start-up with gitignore = true against start-up without it.

A git work tree of 100,000 directories (100 at the top, 1,000 below each)
with a .gitignore of a few patterns that ignore none of them, so both runs
watch the same directories and the difference is what asking git costs.
Each run: from the launch of frelvo run until a write in the last directory
of the walk is reacted to, written again every 20 ms from the first program
start on. Rounds alternate between the two configurations; the medians and
their ratio are printed. Not a test.
  python3 bench/gitignore_start.py [--bin build/frelvo] [--rounds 5] [--dirs 100000]
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import time


def make_tree(root, top, per):
    stamp = os.path.join(root, ".complete-%d-%d" % (top, per))
    if os.path.exists(stamp):
        return
    shutil.rmtree(root, ignore_errors=True)
    os.makedirs(root)
    subprocess.run(["git", "init", "-q", root], check=True)
    with open(os.path.join(root, ".gitignore"), "w") as f:
        f.write("dist/\n*.log\n!keep.log\n/tmp/\n**/gen/*.pb.go\n")
    for i in range(top):
        for j in range(per):
            os.makedirs(os.path.join(root, "d%03d" % i, "e%04d" % j))
    open(stamp, "w").close()


def one_run(binary, root, gitignore):
    conf = 'buildcmd = "true"\nruncmd = "sleep 600"\nprojectdir = "%s"\nexcludedir = [".git"]\n' % root
    if gitignore:
        conf += "gitignore = true\n"
    with open(os.path.join(root, ".frelvo.toml"), "w") as f:
        f.write(conf)
    dirs = sorted(d for d in os.listdir(root) if d.startswith("d"))
    last = os.path.join(root, dirs[-1], sorted(os.listdir(os.path.join(root, dirs[-1])))[-1])
    probe = os.path.join(last, "probe.txt")
    needle = ("modified file: " + probe).encode()
    err_path = os.path.join("/tmp", "frelvo-gi-bench-%d.err" % os.getpid())
    with open(err_path, "wb") as err:
        t0 = time.monotonic()
        p = subprocess.Popen([binary, "run"], cwd=root, stdout=subprocess.DEVNULL, stderr=err,
                             env=dict(os.environ, PWD=root), start_new_session=True)
        try:
            while True:
                with open(probe, "w") as f:
                    f.write("x")
                with open(err_path, "rb") as f:
                    if needle in f.read():
                        return time.monotonic() - t0
                if time.monotonic() - t0 > 120:
                    raise RuntimeError("no reaction within 120 s")
                time.sleep(0.02)
        finally:
            os.killpg(p.pid, 9)
            p.wait()
            os.remove(probe)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default="build/frelvo")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--dirs", type=int, default=100000)
    ap.add_argument("--tree", default="/tmp/frelvo-gitignore-bench")
    a = ap.parse_args()
    per = 1000
    top = max(1, a.dirs // (per + 1))
    make_tree(a.tree, top, per)
    binary = os.path.abspath(a.bin)
    # One walk over the tree first, so that both meet a warm cache.
    one_run(binary, a.tree, False)
    times = {False: [], True: []}
    for _ in range(a.rounds):
        for gi in (False, True):
            times[gi].append(one_run(binary, a.tree, gi))
    without = statistics.median(times[False])
    with_ = statistics.median(times[True])
    n = top * (per + 1)
    print("start-up on %d directories, %d rounds, %d CPUs" % (n, a.rounds, os.cpu_count()))
    print("  without gitignore: median %.3f s  (%s)" % (without, ", ".join("%.3f" % t for t in times[False])))
    print("  with gitignore:    median %.3f s  (%s)" % (with_, ", ".join("%.3f" % t for t in times[True])))
    print("  ratio: %.3fx" % (with_ / without))


if __name__ == "__main__":
    sys.exit(main())
