#!/usr/bin/env bash
# frelvo's peak memory while a build prints without end: the build is `yes`,
# run for SECONDS (default 10) after the program of a first, quiet build has
# started. Prints the build's output rate and frelvo's VmHWM and VmRSS each
# second, and the peak. Not a test. As root, run it in a PID namespace of its
# own (unshare -pf --mount-proc); it signals only the frelvo it started.
set -euo pipefail
frelvo=${FRELVO:-$(dirname "$0")/../build/frelvo}
frelvo=$(realpath "$frelvo")
seconds=${1:-10}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
mkdir "$dir/p"
cat > "$dir/build.sh" <<SCRIPT
#!/bin/sh
[ -e "$dir/built" ] || { : > "$dir/built"; exit 0; }
exec yes
SCRIPT
chmod +x "$dir/build.sh"
printf 'buildcmd = "%s"\nprojectdir = "%s"\nruncmd = "/bin/sleep 1000"\n' \
  "$dir/build.sh" "$dir/p" > "$dir/p/.frelvo.toml"
cd "$dir/p"
"$frelvo" run > "$dir/out" 2> "$dir/err" &
pid=$!
for _ in $(seq 100); do grep -q "Frelvo is running" "$dir/out" 2>/dev/null && break; sleep 0.1; done
echo x >> "$dir/p/main.go"
status() { awk -v k="$1:" '$1 == k { print $2 }' "/proc/$pid/status"; }
build=""
for _ in $(seq 50); do
  build=$(pgrep -n -x yes -P "$pid" || true)
  [ -n "$build" ] && break
  sleep 0.1
done
[ -n "$build" ] || { echo "the endless build did not start" >&2; kill -TERM "$pid"; exit 1; }
read_bytes() { awk '$1 == "rchar:" { print $2 }' "/proc/$pid/io"; }
last=$(read_bytes)
for s in $(seq "$seconds"); do
  sleep 1
  now=$(read_bytes)
  printf '%2d s: %5d MB/s read from the build, VmHWM %s kB, VmRSS %s kB\n' "$s" \
    $(((now - last) / 1000000)) "$(status VmHWM)" "$(status VmRSS)"
  last=$now
done
printf 'peak: VmHWM %s kB after %s s of endless output\n' "$(status VmHWM)" "$seconds"
kill -TERM "$pid"
wait "$pid" 2>/dev/null || true
