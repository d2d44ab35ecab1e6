#!/usr/bin/env bash
# Measures what starting the program costs with and without held sockets:
# from the start call to the program's first instruction. Not a test.
#   ROUNDS=2000 BUILD_DIR=build-start-bench bench/start_bench.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build-start-bench}
rounds=${ROUNDS:-2000}

cmake -S "$root/bench/start" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)" --target start_bench start_stamp >/dev/null

work=$(mktemp -d /tmp/frelvo-start-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT
echo "frelvo program start, $rounds rounds, $(nproc) CPUs, $(uname -r)"
"$build/start_bench" "$work" "$rounds" "$build/start_stamp"
