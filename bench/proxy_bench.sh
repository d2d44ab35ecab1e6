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
# shellcheck source=bench/browser_bench.sh
. "$repo/bench/browser_bench.sh"
browser_bench_args proxy_bench.sh "$@"
browser_bench_setup proxy_bench.sh proxy
(cd "$repo/bench/proxyload" && go build -o "$work/proxyload" .)
out=$repo/docs/bench/proxy.json
((quick)) && out=$work/proxy.json
run_isolated node "$repo/bench/proxy_bench.js" "$frelvo" "$repo/example" "$work" "$npm_dir" \
  /usr/bin/chromium "$work/proxyload" "$out" "$quick"
