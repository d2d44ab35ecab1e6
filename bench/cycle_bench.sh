#!/usr/bin/env bash
# Measures the rebuild cycle's own cost per cycle with a trivial build
# command, and whether it stays flat when the tool holds much more memory.
#   CYCLES=200 BALLAST_MB=1024 BUILD_DIR=build-run-bench bench/cycle_bench.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build-run-bench}
cycles=${CYCLES:-200}
ballast=${BALLAST_MB:-1024}

cmake -S "$root/bench/cycle" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)" --target cycle_bench cycle_stamp >/dev/null

work=$(mktemp -d /tmp/frelvo-cycle-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT
cmd=("$build/cycle_bench" "$work" "$cycles" "$ballast" "$build/cycle_stamp")
echo "frelvo rebuild cycle, $(nproc) CPUs, $(uname -r)"
# As root, in a PID namespace of its own: whatever it starts ends with it.
if ((EUID == 0)) && unshare -pf --mount-proc true 2>/dev/null; then
  unshare -pf --mount-proc "${cmd[@]}"
else
  "${cmd[@]}"
fi
