#!/usr/bin/env bash
# Installs the Debian packages frelvo needs to build, and any extra ones named,
# only those missing. With --check it installs nothing: it names what is
# missing and how to install it, and fails.
# Usage: scripts/deps.sh [--check] [extra-package...]
set -euo pipefail

check=0
if [[ ${1:-} == --check ]]; then
  check=1
  shift
fi

packages=(
  cmake make g++ pkg-config
  libfmt-dev libtomlplusplus-dev libutf8proc-dev
  libgtest-dev libgmock-dev
  libboost-dev
  "$@"
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  if [[ "$status" != "install ok installed" ]]; then
    missing+=("$p")
  fi
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

sudo=()
if ((EUID != 0)); then
  sudo=(sudo)
fi
if ((check)); then
  {
    echo "missing Debian packages: ${missing[*]}"
    echo "install them with: ${sudo[*]/%/ }apt-get install --no-install-recommends ${missing[*]}"
    echo "(make test and make demo install what they need themselves)"
  } >&2
  exit 1
fi

echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
