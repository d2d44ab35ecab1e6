#!/usr/bin/env bash
# The browser end to end: headless Chromium, driven by puppeteer-core, opens the
# example through frelvo's proxy and follows three saves. puppeteer-core comes
# from npm into the build tree, once, and uses the installed browser.
# Usage: browser_test.sh FRELVO EXAMPLE_DIR WORK_DIR SCREENSHOT
set -euo pipefail
frelvo=$1 example=$2 work=$3 shot=$4
chromium=${CHROMIUM:-/usr/bin/chromium}
for tool in "$chromium" node npm go; do
  if ! command -v "$tool" >/dev/null; then
    echo "browser_test: $tool is missing (make test installs it)" >&2
    exit 1
  fi
done
mkdir -p "$work"
npm_dir=$work/npm
if [[ ! -d $npm_dir/node_modules/puppeteer-core ]]; then
  echo "installing puppeteer-core into $npm_dir"
  mkdir -p "$npm_dir"
  # A lock: two build trees' runs may install at once.
  PUPPETEER_SKIP_DOWNLOAD=1 flock "$work/.npm.lock" \
    npm install --prefix "$npm_dir" --no-audit --no-fund --no-save puppeteer-core >/dev/null
fi
# Without HOME the Go toolchain has no cache: one in the work folder.
if [[ -z ${HOME:-} ]]; then
  export GOCACHE=$work/go/cache GOPATH=$work/go/path
fi
exec node "$(dirname "$0")/browser_test.js" "$frelvo" "$example" "$work" "$shot" "$npm_dir" "$chromium"
