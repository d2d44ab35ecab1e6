#!/usr/bin/env bash
# Builds the release files into a build directory: the Debian package, the
# binary tarball, and SHA256SUMS over whichever of the two exist.
#
# Usage: scripts/package.sh deb|dist [BUILD]
#   deb   BUILD/frelvo_VERSION_ARCH.deb from the main build BUILD, whose objects
#         link BUILD/pkg/frelvo: its help names the README the package installs
#   dist  BUILD/frelvo-VERSION-linux-ARCH.tar.gz from the main build BUILD (its
#         help names the README below the prefix that build was configured with)
# The version is the one the binary prints, which comes from CMake's project().
# Environment: JOBS, SOURCE_DATE_EPOCH (default: the time of the checkout's last commit).
set -euo pipefail
what=${1:?usage: package.sh deb|dist [BUILD]}
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(mkdir -p "${2:-build}" && cd "${2:-build}" && pwd)
jobs=${JOBS:-$(nproc)}
arch=$(dpkg --print-architecture)

# Timestamps of the packed files and the changelog date, so that one commit
# always packs to the same bytes.
if [[ -z ${SOURCE_DATE_EPOCH:-} ]]; then
  SOURCE_DATE_EPOCH=$(git -C "$root" log -1 --format=%ct 2>/dev/null || date +%s)
fi
export SOURCE_DATE_EPOCH

die() {
  printf 'package.sh: %s\n' "$*" >&2
  exit 1
}

# The binary must load no shared object: the package declares no Depends.
check_static() {
  local bin=$1
  if readelf -lW "$bin" | grep -q 'INTERP' || readelf -dW "$bin" 2>/dev/null | grep -q 'NEEDED'; then
    die "$bin is linked dynamically"
  fi
  if readelf -SW "$bin" | grep -q ' \.symtab '; then
    die "$bin is not stripped"
  fi
}

# Directories 0755, files 0644 but the binary BIN 0755, all with one time.
normalise() {
  local dir=$1 bin=$2
  find "$dir" -type d -exec chmod 0755 {} +
  find "$dir" -type f -exec chmod 0644 {} +
  chmod 0755 "$bin"
  find "$dir" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
}

sums() {
  (
    cd "$build"
    local files=()
    for f in frelvo_*_"$arch".deb frelvo-*-linux-"$arch".tar.gz; do
      [[ -f $f ]] && files+=("$f")
    done
    sha256sum "${files[@]}" >SHA256SUMS
  )
  printf 'wrote %s\n' "$build/SHA256SUMS"
}

make_deb() {
  [[ -f $build/CMakeCache.txt ]] || die "no frelvo build in $build (run make first)"
  # The tested build's objects, relinked with the root command that names /usr's README.
  local tree=$build/pkg
  cmake --build "$build" -j "$jobs" --target frelvo_packaged frelvo_man_packaged
  local version
  version=$("$tree/frelvo" version)
  version=${version#v}

  local stage=$tree/stage doc=$tree/stage/usr/share/doc/frelvo
  rm -rf "$stage"
  # The install rules lay the files out below /usr; the binary and its page are then the packaged ones.
  DESTDIR=$stage cmake --install "$build" --prefix /usr >/dev/null
  strip --remove-section=.comment -o "$stage/usr/bin/frelvo" "$tree/frelvo"
  cp "$tree/frelvo.1" "$stage/usr/share/man/man1/frelvo.1"
  check_static "$stage/usr/bin/frelvo"
  gzip -9n "$stage/usr/share/man/man1/frelvo.1"
  cp "$root/packaging/copyright" "$doc/copyright"
  # A native package's changelog is changelog.gz, in Debian's format.
  {
    printf 'frelvo (%s) unstable; urgency=medium\n\n' "$version"
    printf '  * Release %s, built from the frelvo source tree by "make deb".\n' "$version"
    printf '    The changes are recorded in the project'"'"'s version history.\n\n'
    printf ' -- frelvo developers <frelvo@frelvo.invalid>  %s\n' \
      "$(LC_ALL=C date -u -R -d "@$SOURCE_DATE_EPOCH")"
  } | gzip -9n >"$doc/changelog.gz"
  install -D -m 0644 "$root/packaging/lintian-overrides" "$stage/usr/share/lintian/overrides/frelvo"
  normalise "$stage" "$stage/usr/bin/frelvo"

  mkdir -p "$stage/DEBIAN"
  (cd "$stage" && find usr -type f | LC_ALL=C sort | xargs md5sum) >"$stage/DEBIAN/md5sums"
  local size
  size=$(du -sk --exclude=DEBIAN "$stage" | cut -f1)
  sed -e "s/@VERSION@/$version/" -e "s/@ARCH@/$arch/" -e "s/@INSTALLED_SIZE@/$size/" \
    "$root/packaging/control" >"$stage/DEBIAN/control"
  chmod 0644 "$stage/DEBIAN/control" "$stage/DEBIAN/md5sums"

  local deb=$build/frelvo_${version}_$arch.deb
  dpkg-deb --root-owner-group -Zxz --build "$stage" "$deb" >/dev/null
  printf 'wrote %s (%s bytes)\n' "$deb" "$(stat -c %s "$deb")"
  sums
}

make_dist() {
  [[ -x $build/frelvo && -f $build/docs/frelvo.1 ]] || die "no frelvo build in $build (run make first)"
  local version
  version=$("$build/frelvo" version)
  version=${version#v}
  local name=frelvo-$version-linux-$arch
  local stage=$build/dist
  rm -rf "$stage"
  mkdir -p "$stage/$name"
  strip --remove-section=.comment -o "$stage/$name/frelvo" "$build/frelvo"
  check_static "$stage/$name/frelvo"
  cp "$build/docs/frelvo.1" "$root/README.md" "$root/LICENSE" "$stage/$name/"
  # The pages the README links to, as make install puts them beside it.
  (cd "$root" && find docs -type f \( -name '*.md' -o -name '*.png' \) -exec cp --parents -t "$stage/$name/" {} +)
  normalise "$stage" "$stage/$name/frelvo"
  local tarball=$build/$name.tar.gz
  tar -C "$stage" --sort=name --owner=0 --group=0 --numeric-owner --mtime="@$SOURCE_DATE_EPOCH" \
    -cf - "$name" | gzip -9n >"$tarball"
  printf 'wrote %s (%s bytes)\n' "$tarball" "$(stat -c %s "$tarball")"
  sums
}

case $what in
  deb) make_deb ;;
  dist) make_dist ;;
  *) die "unknown target $what (deb dist)" ;;
esac
