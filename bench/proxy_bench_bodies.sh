#!/usr/bin/env bash
# The proxy's bodies and limits, measured with a small Go program
# (bench/proxybodies) that frelvo runs behind its proxy: 200 MB downloads and
# uploads directly and through the proxy, with frelvo's peak memory and CPU
# time; the first byte of a page that the program flushes early; frelvo's
# peak memory for a 1 GB page that gets the script and for 1,000 idle
# connections; what 100 connections past those get.
# Prints the figures and writes them to docs/bench/proxy_bodies.json. Not a test.
#
# Usage: bench/proxy_bench_bodies.sh [--frelvo PATH] [--work DIR] [--quick]
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
frelvo=$repo/build/frelvo
work=$repo/build/bench
quick=0
inner=0
while (($#)); do
  case $1 in
    --frelvo) frelvo=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    --quick) quick=1; shift ;;
    --inner) inner=1; shift ;;
    *) echo "proxy_bench_bodies.sh: unknown argument: $1" >&2; exit 2 ;;
  esac
done

if ((inner)); then
  # In a PID namespace of its own: frelvo and its program end with it.
  tool=$work/proxybodies
  project=$(mktemp -d "$work/project-XXXXXX")
  target=127.0.0.1:$("$tool" port)
  proxy=127.0.0.1:$("$tool" port)
  cat >"$project/.frelvo.toml" <<TOML
buildCmd = "/bin/true"
runCmd = "$tool serve $target"
projectDir = "$project"
proxy = "$proxy"
proxyTarget = "$target"
TOML
  (cd "$project" && exec "$frelvo" run >"$work/frelvo.out" 2>"$work/frelvo.err") &
  pid=$!
  "$tool" wait "$target"
  "$tool" wait "$proxy"
  status=0
  mode=full
  ((quick)) && mode=quick
  "$tool" measure "$target" "$proxy" "$pid" "$out" "$mode" || status=$?
  kill -TERM "$pid"
  wait "$pid" || true
  rm -rf "$project"
  exit "$status"
fi

# shellcheck source=bench/peers.sh
. "$repo/bench/peers.sh"
absolute_paths proxy_bench_bodies.sh
"$repo/scripts/deps.sh" golang-go
work=$work/proxy_bodies
mkdir -p "$work"
if [[ -z ${HOME:-} ]]; then
  export GOCACHE=$work/go/cache GOPATH=$work/go/path
fi
(cd "$repo/bench/proxybodies" && go build -o "$work/proxybodies" .)
out=$repo/docs/bench/proxy_bodies.json
((quick)) && out=$work/proxy_bodies.json
export out
inner_args=(--inner --frelvo "$frelvo" --work "$work")
((quick)) && inner_args+=(--quick)
run_isolated "$0" "${inner_args[@]}"
