#!/usr/bin/env bash
# Runs one Windows program under wine in a fresh copy of the template prefix, so that tests
# never share a registry, a wineserver or named objects. Used as CMake's cross-compiling
# emulator. The template comes from WD_WINE_TEMPLATE (made by scripts/windows/wine-prefix.sh).
#   wine-run.sh program.exe [arguments...]
set -uo pipefail
template="${WD_WINE_TEMPLATE:-/var/cache/vudevuzerizo/wine-template}"
wine="$(command -v wine64 || echo /usr/lib/wine/wine64)"
wineserver="$(command -v wineserver || echo /usr/lib/wine/wineserver)"
[ -x "$wine" ] || wine=/usr/lib/wine/wine64
[ -d "$template" ] || { echo "wine-run: no wine prefix at $template (run scripts/windows/wine-prefix.sh)" >&2; exit 125; }
prefix="$(mktemp -d "${TMPDIR:-/tmp}/wd-wine.XXXXXX")"
# The system folder is large and never written by the tests: hard links make the copy quick.
cp -al "$template/drive_c" "$prefix/drive_c"
cp -a "$template/dosdevices" "$template/.update-timestamp" "$template"/*.reg "$prefix/"
# The mingw run-time and the cross-built libraries' DLLs, as an installed copy has them beside it.
deps="${WD_WINDOWS_DEPS:-/var/cache/vudevuzerizo/windows-deps}"
export WINEPATH="Z:${deps//\//\\}\\bin;Z:\\usr\\x86_64-w64-mingw32\\lib${WINEPATH:+;$WINEPATH}"
export WINEPREFIX="$prefix" WINEDEBUG="${WINEDEBUG:--all}" WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
cleanup() {
  "$wineserver" -k >/dev/null 2>&1 || true
  rm -rf "$prefix"
}
trap cleanup EXIT
"$wine" "$@"
