#!/usr/bin/env bash
# Runs every test of a build directory. As root the tests run inside a PID
# namespace of their own, so no signal that a test sends can reach beyond it.
set -euo pipefail
build=${1:-build}
shift || true
jobs=${JOBS:-$(nproc)}
ctest=(ctest --test-dir "$build" --output-on-failure -j "$jobs" "$@")
if ((EUID == 0)) && unshare -pf --mount-proc true 2>/dev/null; then
  exec unshare -pf --mount-proc "${ctest[@]}"
fi
exec "${ctest[@]}"
