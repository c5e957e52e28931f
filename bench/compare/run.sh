#!/usr/bin/env bash
# The side-by-side benchmark in one command (see bench/README.md):
#   bench/compare/run.sh [--repetitions N] [--only WORKLOADS] [--peers NAMES] [--offscreen] [--keep]
# Installs the peers (optional set-up step), builds the child and the line tools into a temporary
# folder and runs compare.py as root against the watchdog of the normal build.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
top="$(cd "$here/../.." && pwd)"
binary="${WD_BINARY:-$top/build/src/app/vudevuzerizo}"
[ "$(id -u)" -eq 0 ] || { echo "run as root: the peers and the watchdog get network namespaces of their own" >&2; exit 1; }
[ -x "$binary" ] || { echo "no watchdog at $binary: build the project first (scripts/build.sh)" >&2; exit 1; }
bash "$top/scripts/setup.sh" --bench-peers
tools="$(mktemp -d)"
trap 'rm -rf "$tools"' EXIT
cc -O2 -static -o "$tools/child" "$here/child.c"
cc -O2 -o "$tools/line_server" "$here/line_server.c"
cc -O2 -o "$tools/line_client" "$here/line_client.c"
python3 "$here/compare.py" --binary "$binary" --child "$tools/child" --line-server "$tools/line_server" \
  --line-client "$tools/line_client" --pm2 "$here/node_modules/pm2/bin/pm2" "$@"
