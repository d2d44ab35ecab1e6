# Sourced by the benchmarks that drive the example through the proxy in
# headless Chromium (proxy_bench.sh, save_to_screen.sh): their arguments, the
# driver's packages and puppeteer-core. Needs $repo.

# shellcheck source=bench/peers.sh
. "$repo/bench/peers.sh"

# Reads [--frelvo PATH] [--work DIR] [--quick] into $frelvo, $work and $quick.
# $1 is the caller's name for the message.
browser_bench_args() {
  local name=$1
  shift
  frelvo=$repo/build/frelvo
  work=$repo/build/bench
  quick=0
  while (($#)); do
    case $1 in
      --frelvo) frelvo=$2; shift 2 ;;
      --work) work=$2; shift 2 ;;
      --quick) quick=1; shift ;;
      *) echo "$name: unknown argument: $1" >&2; exit 2 ;;
    esac
  done
}

# Checks $frelvo, installs Go and Chromium (Node and npm when absent) with the
# Debian packages given after $1, the caller's name, and $2, its folder below
# $work, which $work becomes. Installs puppeteer-core into $npm_dir there.
browser_bench_setup() {
  local name=$1 folder=$2
  shift 2
  absolute_paths "$name"
  local extra=(golang-go chromium "$@")
  command -v npm >/dev/null || extra+=(nodejs npm)
  "$repo/scripts/deps.sh" "${extra[@]}"
  work=$work/$folder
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
}
