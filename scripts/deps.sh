#!/usr/bin/env bash
# Installs the Debian packages frelvo needs to build and test, only those missing.
# Usage: scripts/deps.sh [extra-package...]
set -euo pipefail

packages=(
  cmake make g++ pkg-config
  libfmt-dev libtomlplusplus-dev libutf8proc-dev
  libgtest-dev libgmock-dev
  golang-go
  clang-format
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

echo "installing: ${missing[*]}"
sudo=()
if ((EUID != 0)); then
  sudo=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
