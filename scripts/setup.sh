#!/usr/bin/env bash
# Installs every system package the build, the program and the tests need.
# Safe to run again: packages already present are left alone.
set -euo pipefail

packages=(
  # build
  build-essential cmake ninja-build pkg-config ccache
  # libraries
  qt6-base-dev libyaml-dev nlohmann-json3-dev libspdlog-dev libfmt-dev libgl-dev libcrypt-dev
  librestinio-dev libasio-dev libhttp-parser-dev
  libx11-dev libxtst-dev libxi-dev libudev-dev
  # run time: display tools, manufacturer names
  x11-xserver-utils xinput hwdata
  # tests: X server, key events, system tray, screenshots, D-Bus peer, fake udev devices, promtool
  libgtest-dev xvfb xauth xdotool x11-utils x11-apps trayer imagemagick
  dbus python3-dbusmock umockdev prometheus chromium wrk
  # tests: a network namespace of their own (ip)
  iproute2
  # packaging and fleet tests: package checks, a real Alertmanager
  lintian desktop-file-utils man-db systemd curl python3-yaml prometheus-alertmanager
  # fuzz targets: clang with libFuzzer and the sanitizer runtimes
  clang-14 libclang-rt-14-dev
  # front-end packages come from npm (below)
  nodejs
)

# Optional, only with --bench-peers (bench/compare/run.sh asks for it; the tests never do): the
# supervisors and servers the side-by-side benchmark runs beside the watchdog, and nothing else.
bench_peers=false
if [ "${1:-}" = "--bench-peers" ]; then
  bench_peers=true
  packages=(supervisor runit s6 nginx wrk iproute2 util-linux gcc libc6-dev python3 nodejs xvfb trayer xdotool)
fi

top="$(cd "$(dirname "$0")/.." && pwd)"
source "$top/scripts/install_packages.sh"
install_packages "${packages[@]}"

if $bench_peers; then
  # PM2 in the benchmark's own folder, pinned by its own package-lock.json.
  peers="$top/bench/compare"
  if [ ! -f "$peers/node_modules/.package-lock.json" ] || [ "$peers/package-lock.json" -nt "$peers/node_modules/.package-lock.json" ]; then
    (cd "$peers" && npm ci --no-audit --no-fund --loglevel=error)
  fi
  exit 0
fi
# The API documentation pages and the browser test tools, pinned by package-lock.json.
if [ ! -f "$top/node_modules/.package-lock.json" ] || [ "$top/package-lock.json" -nt "$top/node_modules/.package-lock.json" ]; then
  (cd "$top" && npm ci --no-audit --no-fund --loglevel=error)
fi
