#!/usr/bin/env bash
# The Windows stage: cross-builds the libraries (once, cached outside the checkout) and the
# watchdog with mingw-w64, then runs the Windows tests under wine.
#   WD_WINDOWS_DEPS   the library cache (default /var/cache/vudevuzerizo/windows-deps)
#   WD_WINE_TEMPLATE  the template wine prefix (default /var/cache/vudevuzerizo/wine-template)
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$top/build-windows}"
export WD_WINDOWS_DEPS="${WD_WINDOWS_DEPS:-/var/cache/vudevuzerizo/windows-deps}"
export WD_WINE_TEMPLATE="${WD_WINE_TEMPLATE:-/var/cache/vudevuzerizo/wine-template}"
jobs="$(nproc)"

step() { # name command... : runs one step and prints its wall and CPU time
  local name="$1"
  shift
  local start=$SECONDS
  local before
  before="$(awk '{print $14 + $15 + $16 + $17}' /proc/$$/stat)"
  "$@"
  local ticks=$(( $(awk '{print $14 + $15 + $16 + $17}' /proc/$$/stat) - before ))
  echo "windows stage: $name took $((SECONDS - start)) s wall, $((ticks / $(getconf CLK_TCK))) s CPU"
}

step "set-up" bash "$top/scripts/windows/setup.sh"
step "libraries" bash "$top/scripts/windows/build-deps.sh"
step "wine prefix" bash "$top/scripts/windows/wine-prefix.sh"
configure() {
  cmake -S "$top" -B "$build" -G Ninja -DWD_WERROR=ON -DCMAKE_TOOLCHAIN_FILE="$top/cmake/mingw-w64-x86_64.cmake" \
    -DWD_WINDOWS_DEPS="$WD_WINDOWS_DEPS" -DCMAKE_PREFIX_PATH="$WD_WINDOWS_DEPS" -DQT_HOST_PATH=/usr \
    ${WD_WINDOWS_CMAKE_ARGS:-} >/dev/null
  cmake --build "$build" --parallel "$jobs"
}
step "build" configure
# The end-to-end test binds the program's default ports: a network namespace of its own.
run_tests() {
  unshare -n sh -c 'ip link set lo up && exec "$@"' sh \
    ctest --test-dir "$build" --output-on-failure --parallel "$jobs" --timeout 300
}
step "tests" run_tests
