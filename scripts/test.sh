#!/usr/bin/env bash
# Checks the sources, sets up the machine, builds the project twice (plain, and with AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs every test in both builds, then fuzzes every parser a while.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
# Cheap checks of the sources first, before anything is built.
bash "$top/scripts/check_os_conditionals.sh" "$top"
bash "$top/scripts/setup.sh"

jobs="$(nproc)"
run_suite() {
  local build="$1"
  shift
  bash "$top/scripts/build.sh" "$build" "$@"
  ctest --test-dir "$build" --output-on-failure --parallel "$jobs" --timeout 300
}

run_suite "$top/build"
ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:suppressions=$top/tests/sanitizer/asan.supp" \
LSAN_OPTIONS="suppressions=$top/tests/sanitizer/lsan.supp:print_suppressions=0" \
UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
  run_suite "$top/build-asan" -DWD_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
bash "$top/scripts/test_deployment.sh" "$top/build"
bash "$top/scripts/test-windows.sh"
bash "$top/scripts/fuzz.sh" 20
