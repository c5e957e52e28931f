#!/usr/bin/env bash
# Installs what the Windows cross build and its tests need: mingw-w64 with posix threads, wine,
# the tools apt-get source unpacks with, GoogleTest's sources. Packages present are left alone.
set -euo pipefail
packages=(g++-mingw-w64-x86-64-posix wine64 dpkg-dev googletest xz-utils)
source "$(cd "$(dirname "$0")/.." && pwd)/install_packages.sh"
install_packages "${packages[@]}"
