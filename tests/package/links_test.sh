#!/usr/bin/env bash
# Checks the links between the Markdown pages of a documentation tree: every
# relative link names a file that exists, and every #anchor names a heading of
# its page (as the usual Markdown renderers spell anchors). Web addresses are
# not followed. Usage: links_test.sh DIR (checks DIR/README.md and DIR/docs/).
set -euo pipefail
dir=$(cd "${1:?usage: links_test.sh DIR}" && pwd)

# marks PAGE: "H anchor" for each heading and "L target" for each link,
# outside fenced code blocks and code spans.
marks() {
  awk '
    /^```/ { fenced = !fenced; next }
    fenced { next }
    /^#+ / {
      h = $0
      sub(/^#+ /, "", h)
      h = tolower(h)
      gsub(/[^a-z0-9 _-]/, "", h)
      gsub(/ /, "-", h)
      print "H " h
    }
    {
      line = $0
      gsub(/`[^`]*`/, "", line)
      while (match(line, /\]\([^)]*\)/)) {
        print "L " substr(line, RSTART + 2, RLENGTH - 3)
        line = substr(line, RSTART + RLENGTH)
      }
    }
  ' "$1"
}

failures=0
checked=0
pages=("$dir/README.md")
while IFS= read -r -d '' page; do pages+=("$page"); done < <(find "$dir/docs" -name '*.md' -print0 | sort -z)
for page in "${pages[@]}"; do
  [[ -f $page ]] || {
    printf 'FAIL: %s is missing\n' "$page"
    failures=$((failures + 1))
    continue
  }
  while read -r kind target; do
    [[ $kind == L ]] || continue
    case $target in http://* | https://* | mailto:*) continue ;; esac
    checked=$((checked + 1))
    path=${target%%#*}
    anchor=
    [[ $target == *#* ]] && anchor=${target#*#}
    file=$page
    [[ -n $path ]] && file=$(dirname "$page")/$path
    if [[ ! -e $file ]]; then
      printf 'FAIL: %s links to %s, which does not exist\n' "${page#"$dir"/}" "$target"
      failures=$((failures + 1))
    elif [[ -n $anchor ]] && ! marks "$file" | grep -qxF "H $anchor"; then
      printf 'FAIL: %s links to %s, whose page has no such heading\n' "${page#"$dir"/}" "$target"
      failures=$((failures + 1))
    fi
  done < <(marks "$page")
done

if ((failures > 0)); then
  printf '%d broken links\n' "$failures"
  exit 1
fi
printf 'every one of %d links leads to a page and heading that exist\n' "$checked"
