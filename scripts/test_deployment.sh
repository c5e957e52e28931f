#!/usr/bin/env bash
# The deployment stages of the test command: the Debian package (build, lintian, install, run,
# remove), the monitoring kit's checks and rule unit tests, and the fleet test with a real
# Prometheus and Alertmanager. The package and fleet tests need root and skip without it.
#   scripts/test_deployment.sh BUILD_DIR
set -uo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$top/build}"

passed=0
failed=0
stage() {
  local name="$1"
  shift
  local start=$SECONDS
  echo "== $name"
  if "$@"; then
    passed=$((passed + 1))
    echo "== $name: passed in $((SECONDS - start)) s"
  else
    failed=$((failed + 1))
    echo "== $name: FAILED after $((SECONDS - start)) s"
  fi
}

stage "Debian package" bash "$top/tests/packaging/package_test.sh" "$build"
stage "monitoring rules" bash "$top/tests/monitoring/rules_test.sh"
stage "fleet" /usr/bin/python3 "$top/tests/monitoring/fleet_test.py" "$build" --nodes 20
echo "deployment: $passed passed, $failed failed"
((failed == 0))
