#!/usr/bin/env bash
# The Debian package as an operator gets it: built by CPack from a build tree, lintian-clean,
# installed with dpkg, run from the installed layout with the default configuration search,
# stopped with SIGTERM, and removed without leaving a file behind.
#   tests/packaging/package_test.sh BUILD_DIR
# Needs root (dpkg, mount namespaces); it installs and removes the package on this machine.
set -euo pipefail
build="$(cd "${1:?usage: package_test.sh BUILD_DIR}" && pwd)"
top="$(cd "$(dirname "$0")/../.." && pwd)"
package=vudevuzerizo

if [ "$(id -u)" -ne 0 ]; then
  echo "package test: skipped (needs root)"
  exit 0
fi
package_status() { dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true; }
if [[ "$(package_status)" == *"ok installed"* ]]; then
  echo "package test: $package is already installed here; remove it first" >&2
  exit 1
fi

work="$(mktemp -d)"
watchdog_pid=""
installed=0
cleanup() {
  [ -n "$watchdog_pid" ] && kill -KILL "$watchdog_pid" 2>/dev/null || true
  if ((installed)); then dpkg -r "$package" >/dev/null 2>&1 || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
step() { echo "-- $*"; }

step "build the package"
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log" >&2; exit 1; }
deb="$(ls "$work"/out/${package}_*_"$(dpkg --print-architecture)".deb)"
echo "   $(basename "$deb")"

step "lintian: no errors, no warnings"
lintian --no-tag-display-limit "$deb" >"$work/lintian.log" 2>&1 || true
if grep -E '^[EW]: ' "$work/lintian.log"; then fail "lintian reports errors or warnings"; fi

step "computed dependencies"
depends="$(dpkg-deb -f "$deb" Depends)"
echo "   Depends: $depends"
for needed in x11-xserver-utils xinput hwdata libc6 libqt6core6 libqt6widgets6 libyaml-0-2; do
  grep -qE "(^|, )$needed( |,|$)" <<<"$depends" || fail "Depends lacks $needed"
done
# Read whole: grep -q would stop reading early, and pipefail would count dpkg's broken pipe.
info="$(dpkg -I "$deb")"
grep -qF " Depends: $depends" <<<"$info" || fail "dpkg -I does not show the computed Depends"

step "install"
dpkg -i "$deb" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; exit 1; }
installed=1
dpkg-query -L "$package" >"$work/files.list"
for path in /usr/bin/vudevuzerizo /usr/lib/vudevuzerizo/vudevuzerizo-reaper /usr/share/vudevuzerizo/data/orvlicon.png /usr/share/vudevuzerizo/ui/index.html \
  /usr/share/vudevuzerizo/api-docs/swagger-ui/swagger-ui-bundle.js /usr/share/vudevuzerizo/api-docs/redoc/redoc.standalone.js \
  /usr/share/doc/vudevuzerizo/examples/wdconf.yaml /usr/share/doc/vudevuzerizo/copyright \
  /usr/share/man/man1/vudevuzerizo.1.gz /usr/share/applications/vudevuzerizo.desktop \
  /usr/lib/systemd/user/vudevuzerizo.service; do
  [ -f "$path" ] || fail "not installed: $path"
done

step "man page, desktop entry and user unit check clean"
man_warnings="$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l /usr/share/man/man1/vudevuzerizo.1.gz 2>&1 >/dev/null)" ||
  fail "man failed"
[ -z "$man_warnings" ] || fail "man page warnings: $man_warnings"
desktop-file-validate /usr/share/applications/vudevuzerizo.desktop || fail "desktop-file-validate"
unit_report="$(XDG_RUNTIME_DIR="$work" systemd-analyze verify --user /usr/lib/systemd/user/vudevuzerizo.service 2>&1)" ||
  fail "systemd-analyze verify failed: $unit_report"
[ -z "$unit_report" ] || fail "systemd-analyze verify: $unit_report"

# The installed program in a network namespace of its own (its lock and its default ports) and a
# mount namespace in which the source tree is hidden, so every page must come from /usr/share.
run_installed() {
  local work="$1" top="$2"
  set -euo pipefail
  ip link set lo up
  mount -t tmpfs none "$top"
  mkdir -p "$work/home" "$work/elsewhere"
  cat >"$work/home/wdconf.yaml" <<'EOF'
options:
  quit_key: null
  show_key: null
  hide_key: null
processes:
  - name: player
    program: /bin/sleep
    arguments: '600'
    autostart_delay: 0
EOF
  cd "$work/elsewhere"
  HOME="$work/home" QT_QPA_PLATFORM=offscreen DBUS_SESSION_BUS_ADDRESS=disabled: \
    /usr/bin/vudevuzerizo 2>"$work/watchdog.log" &
  local pid=$!
  local ok=1
  for _ in $(seq 300); do
    grep -q "System stats: " "$work/watchdog.log" && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  check() { echo "FAIL: $*" >&2; ok=0; }
  grep -q "Config file read from: $work/home/wdconf.yaml" "$work/watchdog.log" ||
    check "the default search did not find ~/wdconf.yaml"
  same() { # URL, installed file
    local body="$work/body"
    curl -sf --max-time 10 -o "$body" "$1" || { check "GET $1 failed"; return; }
    cmp -s "$body" "$2" || check "GET $1 differs from $2"
  }
  same http://127.0.0.1:9852/ui/ /usr/share/vudevuzerizo/ui/index.html
  same http://127.0.0.1:9852/ui/js/app.js /usr/share/vudevuzerizo/ui/js/app.js
  same http://127.0.0.1:9852/ui/style.css /usr/share/vudevuzerizo/ui/style.css
  for page in docs redoc; do
    curl -sf --max-time 10 -o "$work/$page.html" "http://127.0.0.1:9852/api/$page" || check "GET /api/$page failed"
  done
  local swagger redoc
  swagger="$(grep -o 'src="[^"]*swagger-ui-bundle.js"' "$work/docs.html" | sed 's/^src="//; s/"$//')"
  redoc="$(grep -o 'src="[^"]*redoc.standalone.js"' "$work/redoc.html" | sed 's/^src="//; s/"$//')"
  [ -n "$swagger" ] && same "http://127.0.0.1:9852$swagger" /usr/share/vudevuzerizo/api-docs/swagger-ui/swagger-ui-bundle.js ||
    check "/api/docs names no swagger bundle"
  [ -n "$redoc" ] && same "http://127.0.0.1:9852$redoc" /usr/share/vudevuzerizo/api-docs/redoc/redoc.standalone.js ||
    check "/api/redoc names no redoc bundle"
  grep -q '^vudevuzerizo_info{' <<<"$(curl -sf --max-time 10 http://127.0.0.1:8000/metrics)" || check "no metrics on port 8000"
  local reapers
  reapers="$(ps -o args= --ppid "$pid" | grep -c '^vudevuzerizo-reaper$' || true)"
  [ "$reapers" -eq 1 ] || check "the watchdog runs $reapers installed reaper programs, expected 1"
  kill -TERM "$pid"
  local status=0
  wait "$pid" || status=$?
  [ "$status" -eq 0 ] || check "exit status $status after SIGTERM, expected 0"
  if ((ok == 0)); then
    sed 's/^/   | /' "$work/watchdog.log" >&2
    return 1
  fi
}

step "run /usr/bin/vudevuzerizo from the installed layout, stop it with SIGTERM"
unshare -n -m bash -c "$(declare -f run_installed); run_installed '$work' '$top'" || fail "installed program run"

step "remove"
dpkg -r "$package" >"$work/dpkg-r.log" 2>&1 || { cat "$work/dpkg-r.log" >&2; fail "dpkg -r"; }
installed=0
while IFS= read -r path; do
  [ -f "$path" ] || [ -L "$path" ] && fail "left behind after dpkg -r: $path"
done <"$work/files.list"
for dir in /usr/share/vudevuzerizo /usr/share/doc/vudevuzerizo; do
  [ -e "$dir" ] && fail "left behind after dpkg -r: $dir"
done
[[ "$(package_status)" == *"ok installed"* ]] && fail "still installed"

if ((failures)); then
  echo "package test: $failures failure(s)" >&2
  exit 1
fi
echo "package test: passed"
