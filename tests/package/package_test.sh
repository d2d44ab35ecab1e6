#!/usr/bin/env bash
# Checks the release files that `make deb dist` wrote into a build directory,
# installing nothing: the package's files, modes and control fields, its
# binary, manual page, licence and changelog as unpacked with dpkg -x, its
# lintian report (where lintian is installed), the tarball's files and
# binary, and SHA256SUMS. Usage: package_test.sh BUILD
set -euo pipefail
build=$(cd "${1:?usage: package_test.sh BUILD}" && pwd)
root=$(cd "$(dirname "$0")/../.." && pwd)
main_bin=$build/frelvo
version=$("$main_bin" version)
version=${version#v}
arch=$(dpkg --print-architecture)
deb=frelvo_${version}_$arch.deb
name=frelvo-$version-linux-$arch
tarball=$name.tar.gz

failures=0
fail() {
  printf 'FAIL: %s\n' "$*"
  failures=$((failures + 1))
}
ok() { printf 'ok: %s\n' "$*"; }
# same WHAT EXPECTED ACTUAL: passes when the two texts are equal, else shows the difference.
same() {
  if [[ $2 == "$3" ]]; then
    ok "$1"
  else
    fail "$1"
    diff <(printf '%s\n' "$2") <(printf '%s\n' "$3") | sed 's/^/  /' || true
  fi
}

for f in "$deb" "$tarball" SHA256SUMS; do
  [[ -f $build/$f ]] || {
    echo "FAIL: $build/$f is missing (make deb dist writes it)"
    exit 1
  }
done
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# The help of the main build, with the README address it would have as packaged.
main_help=$("$main_bin" help)
address_line='Complete documentation is available at '
packaged_help=$(printf '%s\n' "$main_help" |
  sed "s|^$address_line.*|${address_line}/usr/share/doc/frelvo/README.md|")

# binary_checks WHAT BIN HELP: a static, stripped binary that prints the version and HELP.
binary_checks() {
  local what=$1 bin=$2 help=$3
  same "$what: version" "v$version" "$("$bin" version)"
  same "$what: help" "$help" "$("$bin" help)"
  if readelf -lW "$bin" | grep -q INTERP || readelf -dW "$bin" | grep -q NEEDED; then
    fail "$what: linked dynamically"
  else
    ok "$what: static"
  fi
  if readelf -SW "$bin" | grep -q ' \.symtab '; then fail "$what: not stripped"; else ok "$what: stripped"; fi
}

# man_checks WHAT PAGE: man renders the page with no warning from groff.
man_checks() {
  local what=$1 page=$2 out err
  if ! command -v man >/dev/null; then
    fail "$what: man is not installed (man-db; make test installs it)"
    return
  fi
  out=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>"$tmp/man.err") || fail "$what: man failed"
  err=$(cat "$tmp/man.err")
  same "$what: man -l renders without a warning" "" "$err"
  [[ $out == *"frelvo - rebuild and restart a Go program"* ]] || fail "$what: man -l shows no NAME line"
}

# The documentation pages and plots that ship beside the README: every one of the source's.
mapfile -t doc_files < <(cd "$root" && find docs -type f \( -name '*.md' -o -name '*.png' \) | LC_ALL=C sort)
mapfile -t doc_dirs < <(cd "$root" && find docs -type d | LC_ALL=C sort)
# deb_docs: the lines that dpkg-deb --contents shows for them, in its order (by path).
deb_docs() {
  { printf 'drwxr-xr-x %s\n' "${doc_dirs[@]}"; printf -- '-rw-r--r-- %s\n' "${doc_files[@]}"; } | LC_ALL=C sort -k2 |
    awk '{ print $1, "root/root", "./usr/share/doc/frelvo/" $2 ($1 ~ /^d/ ? "/" : "") }'
}

# The MIT text of LICENSE from its permission paragraph on, as it must reappear in the copyright file.
licence_text=$(sed -n '/^Permission/,$p' "$root/LICENSE")

(cd "$build" && sha256sum --quiet -c SHA256SUMS) && ok "SHA256SUMS matches" || fail "SHA256SUMS does not match"
same "SHA256SUMS names the tarball and the package" "$tarball
$deb" "$(awk '{print $2}' "$build/SHA256SUMS" | LC_ALL=C sort)"

# --- the Debian package
same "package contents (mode, owner, path)" "drwxr-xr-x root/root ./
drwxr-xr-x root/root ./usr/
drwxr-xr-x root/root ./usr/bin/
-rwxr-xr-x root/root ./usr/bin/frelvo
drwxr-xr-x root/root ./usr/share/
drwxr-xr-x root/root ./usr/share/doc/
drwxr-xr-x root/root ./usr/share/doc/frelvo/
-rw-r--r-- root/root ./usr/share/doc/frelvo/README.md
-rw-r--r-- root/root ./usr/share/doc/frelvo/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/frelvo/copyright
$(deb_docs)
drwxr-xr-x root/root ./usr/share/lintian/
drwxr-xr-x root/root ./usr/share/lintian/overrides/
-rw-r--r-- root/root ./usr/share/lintian/overrides/frelvo
drwxr-xr-x root/root ./usr/share/man/
drwxr-xr-x root/root ./usr/share/man/man1/
-rw-r--r-- root/root ./usr/share/man/man1/frelvo.1.gz" \
  "$(dpkg-deb --contents "$build/$deb" | awk '{print $1, $2, $6}')"

fields=$(for f in Package Version Architecture Maintainer Section Priority Depends Pre-Depends Recommends Homepage; do
  printf '%s: %s\n' "$f" "$(dpkg-deb --field "$build/$deb" "$f")"
done)
same "control fields" "Package: frelvo
Version: $version
Architecture: $arch
Maintainer: frelvo developers <frelvo@frelvo.invalid>
Section: devel
Priority: optional
Depends: 
Pre-Depends: 
Recommends: golang-go
Homepage: " "$fields"
description=$(dpkg-deb --field "$build/$deb" Description)
[[ $(sed -n 1p <<<"$description") == "rebuild and restart a Go program after every save" &&
  $(sed -n '2,$p' <<<"$description" | wc -w) -gt 20 ]] && ok "description: synopsis and paragraph" ||
  fail "description lacks its synopsis or paragraph: $description"
size=$(dpkg-deb --field "$build/$deb" Installed-Size)
((size > 1000 && size < 10000)) && ok "Installed-Size $size KiB" || fail "Installed-Size $size KiB"

dpkg -x "$build/$deb" "$tmp/deb"
usr=$tmp/deb/usr
binary_checks "package" "$usr/bin/frelvo" "$packaged_help"
cmp -s "$root/README.md" "$usr/share/doc/frelvo/README.md" && ok "package: README.md as in the source" ||
  fail "package: README.md differs from the source's"
for f in "${doc_files[@]}"; do
  cmp -s "$root/$f" "$usr/share/doc/frelvo/$f" || fail "package: $f differs from the source's"
done
man_checks "package" "$usr/share/man/man1/frelvo.1.gz"
# The page is made from the packaged binary, so it names the packaged README.
zcat "$usr/share/man/man1/frelvo.1.gz" | grep -q '/usr/share/doc/frelvo/README.md' &&
  ok "package: manual page names /usr/share/doc/frelvo/README.md" ||
  fail "package: manual page does not name /usr/share/doc/frelvo/README.md"
zcat "$usr/share/man/man1/frelvo.1.gz" | grep -q '/usr/share/doc/frelvo/docs/configuration\.md' &&
  ok "package: manual page names the installed configuration page" ||
  fail "package: manual page does not name /usr/share/doc/frelvo/docs/configuration.md"
copyright=$usr/share/doc/frelvo/copyright
same "copyright: machine-readable format" \
  "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" "$(head -n 1 "$copyright")"
grep -qx 'License: MIT' "$copyright" && ok "copyright: names MIT" || fail "copyright: names no MIT licence"
same "copyright: the MIT text of LICENSE" "$licence_text" \
  "$(sed -n '/^ Permission/,/^$/p' "$copyright" | sed -e 's/^ \.$//' -e 's/^ //')"
same "changelog: first line" "frelvo ($version) unstable; urgency=medium" \
  "$(zcat "$usr/share/doc/frelvo/changelog.gz" | head -n 1)"

if command -v lintian >/dev/null; then
  if out=$(lintian --fail-on error,warning "$build/$deb" 2>&1); then
    ok "lintian: no error or warning"
  else
    fail "lintian reports:"
  fi
  printf '%s\n' "$out" | grep -v 'running with root privileges' | sed 's/^/  lintian: /' || true
else
  echo "skipped: lintian is not installed"
fi

# --- the tarball
same "tarball contents" "$( (printf '%s\n' "$name/" "$name/LICENSE" "$name/README.md"
  printf "$name/%s/\\n" "${doc_dirs[@]}"
  printf "$name/%s\\n" "${doc_files[@]}" "frelvo" "frelvo.1") | LC_ALL=C sort)" "$(tar -tzf "$build/$tarball" | LC_ALL=C sort)"
mkdir "$tmp/dist"
tar -C "$tmp/dist" -xzf "$build/$tarball"
top=$tmp/dist/$name
binary_checks "tarball" "$top/frelvo" "$main_help"
for f in README.md LICENSE "${doc_files[@]}"; do
  cmp -s "$root/$f" "$top/$f" && ok "tarball: $f as in the source" || fail "tarball: $f differs from the source's"
done
"$root/tests/package/links_test.sh" "$top" && ok "tarball: the README's and pages' links resolve" ||
  fail "tarball: broken links among the pages"
cmp -s "$build/docs/frelvo.1" "$top/frelvo.1" && ok "tarball: the build's manual page" ||
  fail "tarball: frelvo.1 differs from the build's"
man_checks "tarball" "$top/frelvo.1"

if ((failures > 0)); then
  echo "$failures release-file checks failed"
  exit 1
fi
echo "every release-file check passed"
