#!/usr/bin/env bash
# Benchmark of frelvo beside a minimal reference loop and peer tools (reflex,
# entr, nodemon, chokidar-cli), measured in one run; writes docs/benchmarks.md
# and docs/bench/. Not a test. Installs what is missing (Debian packages, the
# npm tools into a scratch folder), builds its C helpers, and as root raises
# the inotify watch limit for the run and restores it afterwards.
#
# Usage: bench/bench.sh [--frelvo PATH] [--work DIR] [--quick] [--only TOOL,...]
#                       [--report-from docs/bench/results.json] [--phase main|burst|poll]
#   --quick   small trees and few samples; the report goes to the work folder
#   --only    e.g. --only reflex,entr (frelvo and the reference always run)
#   --report-from  write the report again from a run's figures, measuring nothing
#   --phase NAME   only one phase: main (bench/bench.py: latency, start-up, memory,
#             idle CPU and the storm), burst (bench/burst.py: bursts and streams
#             under a real go build) or poll (bench/poll.py); a full run has all three
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
BENCH_CMDLINE="bench/bench.sh${*:+ $*}"
export BENCH_CMDLINE
frelvo=$repo/build/frelvo
work=$repo/build/bench
pass=()
poll_pass=()
phase=all
report_only=0
while (($#)); do
  case $1 in
    --frelvo) frelvo=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    --quick) pass+=(--quick); poll_pass+=(--quick); shift ;;
    --only) pass+=(--only "$2"); shift 2 ;;
    --docs) pass+=(--docs "$2"); poll_pass+=(--docs "$2"); shift 2 ;;
    --report-from) pass+=(--report-from "$2"); report_only=1; shift 2 ;;
    --phase) phase=$2; shift 2 ;;
    *) echo "bench.sh: unknown argument: $1" >&2; exit 2 ;;
  esac
done
# shellcheck source=bench/peers.sh
. "$repo/bench/peers.sh"
absolute_paths bench.sh
case $phase in
  all | main | burst | poll) ;;
  *) echo "bench.sh: unknown phase: $phase (all, main, burst or poll)" >&2; exit 2 ;;
esac
if [[ $phase == poll ]]; then
  "$repo/scripts/deps.sh" python3 gcc
else
  install_peers gcc
  # Static, so that it reports in as soon after its start as it can.
  cc -O2 -static -Wall -Wextra -o "$work/stamp" "$repo/bench/stamp.c"
  cc -O2 -Wall -Wextra -o "$work/refloop" "$repo/bench/refloop.c"
fi

# 100,000 directories (and entr's one watch per file) need more watches than
# Debian allows by default.
watches=/proc/sys/fs/inotify/max_user_watches
old_watches=$(cat "$watches")
want=1048576
if ((old_watches < want)) && ((EUID == 0)); then
  echo "$want" >"$watches"
  trap 'echo "$old_watches" >"$watches"' EXIT
fi

peers=()
if [[ $phase != poll ]]; then
  mapfile -t peers < <(peer_args)
fi
if [[ $phase == all || $phase == main ]]; then
  run_isolated python3 "$repo/bench/bench.py" --frelvo "$frelvo" --work "$work" --repo "$repo" \
    "${peers[@]}" "${pass[@]}"
fi
# A report written again from saved figures measures nothing, so neither
# phase below; a quick run has no burst phase.
if [[ $phase == burst || ($phase == all && " ${pass[*]} " != *" --quick "*) ]] && ((!report_only)); then
  run_isolated python3 "$repo/bench/burst.py" --frelvo "$frelvo" --work "$work" --repo "$repo" \
    "${peers[@]}"
fi
if [[ $phase == poll || $phase == all ]] && ((!report_only)); then
  run_isolated python3 "$repo/bench/poll.py" --frelvo "$frelvo" --work "$work/poll" --repo "$repo" \
    "${poll_pass[@]}"
fi
