#!/usr/bin/env bash
# Availability of the example server during rebuilds under frelvo (with and
# without the listen key) and the peers (reflex, entr, nodemon, chokidar-cli);
# writes its section of docs/benchmarks.md and docs/bench/availability.*.
# Not a test. Installs what is missing as bench/bench.sh does.
#
# Usage: bench/availability.sh [--frelvo PATH] [--work DIR] [--edits N] [--rounds N] [--quick] [--only TOOL,...]
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
frelvo=$repo/build/frelvo
work=$repo/build/bench
pass=()
while (($#)); do
  case $1 in
    --frelvo) frelvo=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    --edits) pass+=(--edits "$2"); shift 2 ;;
    --rounds) pass+=(--rounds "$2"); shift 2 ;;
    --quick) pass+=(--quick); shift ;;
    --only) pass+=(--only "$2"); shift 2 ;;
    *) echo "availability.sh: unknown argument: $1" >&2; exit 2 ;;
  esac
done
if [[ ! -x $frelvo ]]; then
  echo "availability.sh: no frelvo binary at $frelvo (run make first, or pass --frelvo)" >&2
  exit 1
fi
frelvo=$(cd "$(dirname "$frelvo")" && pwd)/$(basename "$frelvo")
mkdir -p "$work"
work=$(cd "$work" && pwd)

extra=(reflex entr python3)
command -v gnuplot >/dev/null || extra+=(gnuplot-nox)
command -v npm >/dev/null || extra+=(nodejs npm)
"$repo/scripts/deps.sh" "${extra[@]}"
npm_dir=$work/npm
if [[ ! -x $npm_dir/node_modules/.bin/nodemon || ! -x $npm_dir/node_modules/.bin/chokidar ]]; then
  echo "installing nodemon and chokidar-cli into $npm_dir"
  mkdir -p "$npm_dir"
  npm install --prefix "$npm_dir" --no-audit --no-fund --no-save nodemon chokidar-cli >/dev/null
fi

driver=(python3 "$repo/bench/availability.py" --frelvo "$frelvo" --work "$work/availability" --repo "$repo"
  --reflex "$(command -v reflex)" --entr "$(command -v entr)"
  --nodemon "$npm_dir/node_modules/.bin/nodemon" --chokidar "$npm_dir/node_modules/.bin/chokidar"
  "${pass[@]}")
# As root, in a PID namespace of its own: no signal the run sends reaches
# beyond it, and what a tool leaves behind ends with it.
if ((EUID == 0)) && unshare -pf --mount-proc true 2>/dev/null; then
  unshare -pf --mount-proc sh -c '"$@"' sh "${driver[@]}"
else
  "${driver[@]}"
fi
