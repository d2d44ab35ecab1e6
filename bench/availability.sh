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
# shellcheck source=bench/peers.sh
. "$repo/bench/peers.sh"
absolute_paths availability.sh
install_peers

mapfile -t peers < <(peer_args)
run_isolated python3 "$repo/bench/availability.py" --frelvo "$frelvo" --work "$work/availability" \
  --repo "$repo" "${peers[@]}" "${pass[@]}"
