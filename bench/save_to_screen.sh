#!/usr/bin/env bash
# Save to screen by kind of file: the example under frelvo through its proxy in
# headless Chromium, a save of main.go, of the page template and of the
# stylesheet, with restartFile and reloadFile and with every save built.
# Prints the figures; without --quick also writes docs/bench/save-to-screen.*
# and its section of docs/benchmarks.md. Not a test.
#
# Usage: bench/save_to_screen.sh [--frelvo PATH] [--work DIR] [--quick]
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/browser_bench.sh
. "$repo/bench/browser_bench.sh"
browser_bench_args save_to_screen.sh "$@"
plot=()
command -v gnuplot >/dev/null || plot=(gnuplot-nox)
browser_bench_setup save_to_screen.sh save-to-screen "${plot[@]}"
run_isolated node "$repo/bench/save_to_screen.js" "$frelvo" "$repo/example" "$work" "$npm_dir" \
  /usr/bin/chromium "$repo/docs" "$quick"
