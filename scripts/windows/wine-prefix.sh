#!/usr/bin/env bash
# Makes the wine prefix that every Windows test starts from a copy of (about 10 s, once):
# Windows 10 as the reported version. Reused while the wine version stays the same.
#   WD_WINE_TEMPLATE (default /var/cache/vudevuzerizo/wine-template)
set -euo pipefail
template="${WD_WINE_TEMPLATE:-/var/cache/vudevuzerizo/wine-template}"
wine="$(command -v wine64 || echo /usr/lib/wine/wine64)"
wineserver="$(command -v wineserver || echo /usr/lib/wine/wineserver)"
version="$("$wine" --version 2>/dev/null || true)"
if [ -f "$template/.wd-wine-version" ] && [ "$(cat "$template/.wd-wine-version")" = "$version" ]; then
  exit 0
fi
rm -rf "$template" && mkdir -p "$template"
export WINEPREFIX="$template" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
"$wine" wineboot -i >/dev/null 2>&1
"$wine" reg add 'HKCU\Software\Wine' /v Version /d win10 /f >/dev/null 2>&1
"$wineserver" -w 2>/dev/null || true
echo "$version" >"$template/.wd-wine-version"
