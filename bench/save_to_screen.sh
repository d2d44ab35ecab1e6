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
frelvo=$repo/build/frelvo
work=$repo/build/bench
quick=0
while (($#)); do
  case $1 in
    --frelvo) frelvo=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    --quick) quick=1; shift ;;
    *) echo "save_to_screen.sh: unknown argument: $1" >&2; exit 2 ;;
  esac
done
# shellcheck source=bench/peers.sh
. "$repo/bench/peers.sh"
absolute_paths save_to_screen.sh
extra=(golang-go chromium)
command -v gnuplot >/dev/null || extra+=(gnuplot-nox)
command -v npm >/dev/null || extra+=(nodejs npm)
"$repo/scripts/deps.sh" "${extra[@]}"
work=$work/save-to-screen
mkdir -p "$work"
if [[ -z ${HOME:-} ]]; then
  export GOCACHE=$work/go/cache GOPATH=$work/go/path
fi
npm_dir=$work/npm
if [[ ! -d $npm_dir/node_modules/puppeteer-core ]]; then
  echo "installing puppeteer-core into $npm_dir"
  mkdir -p "$npm_dir"
  PUPPETEER_SKIP_DOWNLOAD=1 npm install --prefix "$npm_dir" --no-audit --no-fund --no-save puppeteer-core >/dev/null
fi
run_isolated node "$repo/bench/save_to_screen.js" "$frelvo" "$repo/example" "$work" "$npm_dir" \
  /usr/bin/chromium "$repo/docs" "$quick"
