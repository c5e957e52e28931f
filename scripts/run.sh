#!/usr/bin/env bash
# Sets up the machine, builds the watchdog and runs it with the bundled example configuration.
# Without a display it starts a private virtual X server for the run.
#   scripts/run.sh [extra watchdog options...]
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
bash "$top/scripts/setup.sh"
WD_BUILD_TARGET=vudevuzerizo bash "$top/scripts/build.sh" "$top/build"

if [ -z "${DISPLAY:-}" ]; then
  number_file="$(mktemp)"
  Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$number_file" 2>/dev/null &
  xvfb_pid=$!
  trap 'kill "$xvfb_pid" 2>/dev/null; rm -f "$number_file"' EXIT
  for _ in $(seq 100); do [ -s "$number_file" ] && break; sleep 0.1; done
  [ -s "$number_file" ] || { echo "Could not start a virtual X display (Xvfb)" >&2; exit 1; }
  export DISPLAY=":$(head -n1 "$number_file")"
  echo "Started a virtual X display on $DISPLAY"
fi
"$top/build/src/app/vudevuzerizo" --config "$top/examples/wdconf.yaml" "$@" &
watchdog_pid=$!
# Ctrl+C or a termination request reaches the watchdog, which then stops its programs.
trap 'kill -TERM "$watchdog_pid" 2>/dev/null' INT TERM
status=0
wait "$watchdog_pid" || status=$?
# A trapped signal ends the first wait early; the second one collects the watchdog's own status.
if [ "$status" -gt 128 ]; then
  status=0
  wait "$watchdog_pid" || status=$?
fi
exit "$status"
