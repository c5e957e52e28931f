#!/usr/bin/env bash
# Installs what the Windows cross build and its tests need: mingw-w64 with posix threads, wine,
# the tools apt-get source unpacks with, GoogleTest's sources. Packages present are left alone.
set -euo pipefail
packages=(g++-mingw-w64-x86-64-posix wine64 dpkg-dev googletest xz-utils)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
