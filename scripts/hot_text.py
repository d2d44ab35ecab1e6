#!/usr/bin/env python3
"""Writes link/hot_text.ld: the code frelvo runs, laid out together.

A static binary's code is mapped from its file, and the kernel maps a 64 KiB
window around each page a process touches. The code frelvo runs from start to
idle and through its cycles is about 300 KiB, but spread over the libraries'
natural order it touches nearly every window of its 1.4 MiB of text. The
linker script lists the input sections that ran, so that they sit together in
one output section ahead of the rest.

The profile comes from a scenario of everyday use: start on a project of
2,000 directories, two saves, a new directory, a deleted one, the end on
SIGTERM; once without and once with a held socket. Callgrind records every
function run, on a build in the natural order. Native runs under perf then add
what runs only outside valgrind (the spawn child before its exec, which shares
the tool's memory; start-up code for the host's CPU): each round links the list
so far and adds the sections that still fault outside it, until none do. glibc
picks its string functions by CPU when it starts, and valgrind's CPU is not the
host's, so for each such function that ran every variant is listed, grouped by
instruction set: a machine runs one group.

A stale list is harmless: a section it names that no longer exists matches
nothing, and one it misses stays in the ordinary .text. Regenerate after
changes that move much code: scripts/hot_text.py [BUILD_DIR] (default
build/hot-profile), as root for the PID namespace the scenario runs in; it
needs valgrind and perf.
"""
import bisect
import glob
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OUT = os.path.join(ROOT, "link", "hot_text.ld")
TOP, SUB = 40, 49  # the scenario's project: 2,000 directories in two levels


def build(bdir, script):
    """Builds frelvo linked with script; returns the binary and its link map."""
    mapfile = os.path.join(bdir, "frelvo.map")
    subprocess.run(["cmake", "-S", ROOT, "-B", bdir, "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
                    f"-DFRELVO_HOT_TEXT_SCRIPT={script}", f"-DCMAKE_EXE_LINKER_FLAGS=-Wl,-Map={mapfile}"],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", bdir, "-j", str(os.cpu_count()), "--target", "frelvo"],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return os.path.join(bdir, "frelvo"), mapfile


def wait_for(pred, timeout=60.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if pred():
            return True
        time.sleep(0.05)
    return False


def scenario(prefix, frelvo, work, listen, name):
    """One run of frelvo, under the given command prefix, on a fresh project."""
    proj = os.path.join(work, name)
    # Large enough that the walk's sort and the table's growth run their full paths.
    dirs = [""] + [f"d{i:02d}" for i in range(TOP)] + [f"d{i:02d}/s{j:02d}" for i in range(TOP) for j in range(SUB)]
    for d in dirs:
        os.makedirs(os.path.join(proj, d), exist_ok=True)
        with open(os.path.join(proj, d, "f.go"), "w") as f:
            f.write("package main\n")
    with open(os.path.join(proj, ".frelvo.toml"), "w") as f:
        # Names looked up in PATH, as "go build" is.
        f.write(f'buildcmd = "true"\nexcludedir = [".git", "tmp"]\nprojectdir = "{proj}"\nruncmd = "sleep 1000"\n')
        if listen:
            f.write('listen = ["127.0.0.1:0"]\n')
    log = open(proj + ".log", "w")
    p = subprocess.Popen([*prefix, frelvo, "run"], cwd=proj, stdout=log, stderr=log)
    log_path = log.name

    def builds():
        with open(log_path, errors="replace") as f:
            return f.read().count("Build successfully")

    def watches():
        # The scenario runs in a PID namespace of its own: the one inotify instance is frelvo's.
        n = 0
        for fd in glob.glob("/proc/[0-9]*/fd/*"):
            try:
                if os.readlink(fd) == "anon_inode:inotify":
                    with open(fd.replace("/fd/", "/fdinfo/")) as f:
                        n = max(n, sum(line.startswith("inotify wd:") for line in f))
            except OSError:
                pass
        return n

    def save(n):
        with open(os.path.join(proj, "f.go"), "a") as f:
            f.write("// save\n")
        if not wait_for(lambda: builds() >= n):
            raise SystemExit(f"hot_text: no cycle after a save; see {log_path}")
        time.sleep(1.0)

    try:
        if not wait_for(lambda: builds() >= 1):
            raise SystemExit(f"hot_text: no first build; see {log_path}")
        if not wait_for(lambda: watches() >= len(dirs), timeout=120):
            raise SystemExit(f"hot_text: the project was not watched; see {log_path}")
        save(2)
        os.mkdir(os.path.join(proj, "new"))
        time.sleep(0.5)
        save(3)
        os.rmdir(os.path.join(proj, "new"))
        time.sleep(0.5)
        p.send_signal(signal.SIGTERM)
        p.wait(timeout=60)
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
        log.close()


def callgrind(frelvo, work, listen, name):
    out = os.path.join(work, name + ".cg")
    scenario(["valgrind", "--tool=callgrind", "--demangle=no", f"--callgrind-out-file={out}"],
             frelvo, work, listen, name)
    return out


def faults(frelvo, work, listen, name):
    """The addresses at which frelvo's own process (and its children before they
    exec, which share its memory) first touched a page, run natively."""
    data = os.path.join(work, name + ".perf")
    scenario(["perf", "record", "-q", "-e", "page-faults", "-c", "1", "-d", "-o", data, "--"],
             frelvo, work, listen, name)
    out = subprocess.run(["perf", "script", "-i", data, "-F", "comm,addr"], check=True,
                         capture_output=True, text=True).stdout
    comm = os.path.basename(frelvo)[:15]
    return [int(f[1], 16) for f in (line.split() for line in out.splitlines())
            if len(f) == 2 and f[0] == comm]


def executed(profiles):
    names = set()
    for prof in profiles:
        ids = {}
        with open(prof) as f:
            for line in f:
                m = re.match(r"^c?fn=\((\d+)\)(?: (.*))?$", line.rstrip("\n"))
                if m:
                    if m.group(2):
                        ids[m.group(1)] = re.sub(r"'\d+$", "", m.group(2))
                    names.add(ids.get(m.group(1)))
    names.discard(None)
    return names


def symbols(binary):
    syms = {}
    nm = subprocess.run(["nm", "-S", binary], check=True, capture_output=True, text=True).stdout
    for line in nm.splitlines():
        f = line.split()
        if len(f) == 4 and f[2] in "tTwWi":
            syms.setdefault(f[3], []).append((int(f[0], 16), int(f[1], 16)))
    return syms


def input_sections(mapfile):
    """The input sections of the output .text: (address, size, section, object)."""
    out, inside, pending = [], False, None
    with open(mapfile) as f:
        for line in f:
            if re.match(r"^\.text\s", line):
                inside = True
                continue
            if inside and re.match(r"^\.\S", line):
                break
            if not inside:
                continue
            m = re.match(r"^ (\.\S+)\s*$", line)
            if m:
                pending = m.group(1)
                continue
            m = re.match(r"^ (\.\S+)?\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(\S.*)$", line)
            if m and (m.group(1) or pending):
                out.append((int(m.group(2), 16), int(m.group(3), 16), m.group(1) or pending, m.group(4).strip()))
            pending = None
    return sorted(out)


def member(obj):
    """(archive, member) of an object in the link map; (None, file) outside archives."""
    m = re.match(r"^(?:.*/)?([^/(]+)\((.+)\)$", obj)
    return (m.group(1), m.group(2)) if m else (None, os.path.basename(obj))


# Section names that many objects share: those are told apart by their object.
GENERIC = re.compile(r"^\.text(\.(unlikely|startup|hot|exit|avx\w*|evex\w*|sse\w*|ssse3))?$")


def pattern(section, obj):
    """The linker-script pattern for one input section. A section named after
    its function matches wherever the kept copy of that function comes from."""
    if not GENERIC.match(section):
        return f"*({section})"
    lib, mem = member(obj)
    return f"*{lib}:{mem}({section})" if lib else f"*{mem}({section})"


# glibc's variants of one string function: member "base-variant.o".
VARIANT = re.compile(r"^([a-z0-9_]+)-((?:sse2|ssse3|sse4_?\d?|sse42|avx512|avx2|avx|evex512|evex)[a-z0-9_-]*)\.o$")


def section_of(sections, starts, addr):
    i = bisect.bisect_right(starts, addr) - 1
    if i >= 0 and addr < sections[i][0] + max(sections[i][1], 1):
        return sections[i]
    return None


def write_script(path, plain, variants):
    lines = [
        "/* The code frelvo runs from start to idle and through its cycles, laid out",
        "   together so that it maps a few 64 KiB windows of the binary rather than",
        "   nearly all of them. Generated by scripts/hot_text.py, which says how;",
        "   a name that no longer exists matches nothing. */",
        "SECTIONS",
        "{",
        "  .text.hot :",
        "  {",
    ]
    lines += [f"    {p}" for p in plain]
    for kind in sorted(variants):
        lines.append(f"    /* string functions, {kind} */")
        lines += [f"    {p}" for p in variants[kind]]
    lines += ["  }", "}", "INSERT BEFORE .text;", ""]
    with open(path, "w") as f:
        f.write("\n".join(lines))


def main():
    bdir = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "hot-profile"))
    for tool in ("valgrind", "perf"):
        if shutil.which(tool) is None:
            raise SystemExit(f"hot_text: needs {tool}")
    if os.geteuid() == 0 and os.environ.get("HOT_TEXT_NS") != "1":
        # The scenario starts and signals programs: inside a PID namespace a fault reaches no further.
        os.execvpe("unshare", ["unshare", "-pf", "--mount-proc", sys.executable, *sys.argv],
                   {**os.environ, "HOT_TEXT_NS": "1"})
    os.makedirs(bdir, exist_ok=True)
    candidate = os.path.join(bdir, "hot_text.ld")
    work = tempfile.mkdtemp(prefix="frelvo-hot-")
    try:
        # Every function that ran, from callgrind, on a binary in its natural order.
        write_script(candidate, [], {})
        frelvo, mapfile = build(bdir, candidate)
        ran = executed([callgrind(frelvo, work, listen, f"cg{int(listen)}") for listen in (False, True)])
        syms = symbols(frelvo)
        sections = input_sections(mapfile)
        starts = [s[0] for s in sections]
        hot = set()
        for name in ran:
            for addr, _ in syms.get(name, []):
                sec = section_of(sections, starts, addr)
                if sec:
                    hot.add((sec[2], sec[3]))
        # glibc's string functions that ran: every variant, grouped by instruction set.
        families = {VARIANT.match(member(obj)[1]).group(1) for sec, obj in hot
                    if member(obj)[0] == "libc.a" and VARIANT.match(member(obj)[1])}
        variants, listed = {}, set()
        for addr, size, sec, obj in sections:
            lib, mem = member(obj)
            m = VARIANT.match(mem) if lib == "libc.a" else None
            if m and m.group(1) in families:
                kind = re.match(r"[a-z0-9_]+", m.group(2)).group(0)
                variants.setdefault(kind, []).append(pattern(sec, obj))
                listed.add((sec, obj))
        plain = [pattern(sec, obj) for addr, size, sec, obj in sections if (sec, obj) in hot and
                 (sec, obj) not in listed and size > 0]
        # What runs only natively (the children before exec, code for the host's CPU) faults
        # outside the hot section; each round adds what faulted, until nothing does.
        for rnd in range(8):
            write_script(candidate, plain, variants)
            frelvo, mapfile = build(bdir, candidate)
            sections = input_sections(mapfile)
            starts = [s[0] for s in sections]
            added = []
            for listen in (False, True):
                for addr in faults(frelvo, work, listen, f"pf{rnd}-{int(listen)}"):
                    sec = section_of(sections, starts, addr)
                    if sec and pattern(sec[2], sec[3]) not in plain and pattern(sec[2], sec[3]) not in added:
                        added.append(pattern(sec[2], sec[3]))
            print(f"hot_text: round {rnd + 1}: {len(added)} more sections faulted natively: "
                  + " ".join(added), file=sys.stderr)
            if not added:
                break
            plain += added
    except BaseException:
        print(f"hot_text: the scenario's files are kept in {work}", file=sys.stderr)
        raise
    shutil.rmtree(work, ignore_errors=True)
    write_script(OUT, plain, variants)
    print(f"hot_text: {len(ran)} functions ran; {len(plain)} sections and "
          f"{sum(map(len, variants.values()))} string-function variants listed in {OUT}")


if __name__ == "__main__":
    main()
