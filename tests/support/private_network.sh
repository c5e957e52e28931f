#!/bin/sh
# Runs a test command in a network namespace of its own when it can (as root), so the watchdog it
# starts has its own single-instance lock and ports; elsewhere it runs the command as it is.
if [ "$(id -u)" = 0 ] && unshare -n true 2>/dev/null; then
  exec unshare -n sh -c 'ip link set lo up && exec "$0" "$@"' "$@"
fi
exec "$@"
