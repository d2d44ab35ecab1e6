#!/usr/bin/env bash
# The browser proxy's costs, measured with the example under frelvo (listen
# and proxy set): latency per request through the proxy against the program
# directly (median and 99th percentile, 1 and 16 clients, with the Go client
# bench/proxyload), the time from a save to the new text in a headless
# Chromium page against the time to the new text in a direct answer, and the
# same for a page on the program's address that the driver reloads a fixed
# time (0, 100, 250, 500, 1000, 1500 ms) after frelvo starts the new program, with how
# many of those reloads did not show the new text.
# Prints the figures and writes them to docs/bench/proxy.json. Not a test.
#
# Usage: bench/proxy_bench.sh [--frelvo PATH] [--work DIR] [--quick]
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
    *) echo "proxy_bench.sh: unknown argument: $1" >&2; exit 2 ;;
  esac
done
# shellcheck source=bench/peers.sh
. "$repo/bench/peers.sh"
absolute_paths proxy_bench.sh
extra=(golang-go chromium)
command -v npm >/dev/null || extra+=(nodejs npm)
"$repo/scripts/deps.sh" "${extra[@]}"
work=$work/proxy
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
(cd "$repo/bench/proxyload" && go build -o "$work/proxyload" .)
out=$repo/docs/bench/proxy.json
((quick)) && out=$work/proxy.json
run_isolated node "$repo/bench/proxy_bench.js" "$frelvo" "$repo/example" "$work" "$npm_dir" \
  /usr/bin/chromium "$work/proxyload" "$out" "$quick"
