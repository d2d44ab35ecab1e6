# Sourced by the benchmark scripts: their paths, the peer tools' installation
# and the run of a driver inside a PID namespace of its own. Needs $repo and $work.

# Fails unless $frelvo is an executable; makes $frelvo and $work (created if
# missing) absolute. $1 is the caller's name for the message.
absolute_paths() {
  if [[ ! -x $frelvo ]]; then
    echo "$1: no frelvo binary at $frelvo (run make first, or pass --frelvo)" >&2
    exit 1
  fi
  frelvo=$(cd "$(dirname "$frelvo")" && pwd)/$(basename "$frelvo")
  mkdir -p "$work"
  work=$(cd "$work" && pwd)
}

# Debian packages (the peers, the plot, the driver, and any extra given) and
# the npm tools into $work/npm. Node and npm only when absent, so an
# installed Node is left as it is. Sets npm_dir.
install_peers() {
  local extra=(reflex entr python3 "$@")
  command -v gnuplot >/dev/null || extra+=(gnuplot-nox)
  command -v npm >/dev/null || extra+=(nodejs npm)
  "$repo/scripts/deps.sh" "${extra[@]}"
  npm_dir=$work/npm
  if [[ ! -x $npm_dir/node_modules/.bin/nodemon || ! -x $npm_dir/node_modules/.bin/chokidar ]]; then
    echo "installing nodemon and chokidar-cli into $npm_dir"
    mkdir -p "$npm_dir"
    npm install --prefix "$npm_dir" --no-audit --no-fund --no-save nodemon chokidar-cli >/dev/null
  fi
}

# The peers' paths as the drivers take them.
peer_args() {
  printf '%s\n' --reflex "$(command -v reflex)" --entr "$(command -v entr)" \
    --nodemon "$npm_dir/node_modules/.bin/nodemon" --chokidar "$npm_dir/node_modules/.bin/chokidar"
}

# Runs its arguments. As root, everything runs in a PID namespace of its own:
# no signal the run sends reaches beyond it, and what a tool leaves behind ends
# with it. sh is the namespace's first process, so it reaps the orphans.
run_isolated() {
  if ((EUID == 0)) && unshare -pf --mount-proc true 2>/dev/null; then
    unshare -pf --mount-proc sh -c '"$@"' sh "$@"
  else
    "$@"
  fi
}
