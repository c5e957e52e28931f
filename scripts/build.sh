#!/usr/bin/env bash
# Configures and builds the project into a build directory.
#   scripts/build.sh [build-dir] [extra cmake arguments...]
# WD_BUILD_TARGET limits the build to one target (for example vudevuzerizo).
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$top/build}"
shift || true
cmake -S "$top" -B "$build" -G Ninja -DWD_WERROR=ON "$@" >/dev/null
cmake --build "$build" --parallel "$(nproc)" ${WD_BUILD_TARGET:+--target "$WD_BUILD_TARGET"}
