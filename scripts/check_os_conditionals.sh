#!/usr/bin/env bash
# Fails when code outside src/platform chooses the operating system by the preprocessor: the system
# is chosen once, in CMake, among the members under src/platform/<system>/. Prints each such line
# as file:line: text.
#   scripts/check_os_conditionals.sh [top-dir]
set -euo pipefail
top="$(cd "${1:-$(dirname "$0")/..}" && pwd)"
cd "$top"

# Conditionals (#if, #ifdef, #ifndef, #elif, with defined(...) or without) naming a system, a system's
# C library or a Qt system macro.
systems='_WIN32|_WIN64|WIN32|__WIN32__|__MINGW32__|__MINGW64__|__CYGWIN__|__linux__|__linux|linux|__gnu_linux__|__unix__|__unix|unix|__APPLE__|__MACH__|__FreeBSD__|__NetBSD__|__OpenBSD__|__GLIBC__|Q_OS_[A-Za-z0-9_]+'
pattern="^[[:space:]]*#[[:space:]]*(if|ifdef|ifndef|elif)([^A-Za-z0-9_].*)?[^A-Za-z0-9_](${systems})([^A-Za-z0-9_]|$)"

found="$(find src tests bench fuzz -path src/platform -prune -o -type f \
           \( -name '*.h' -o -name '*.hpp' -o -name '*.c' -o -name '*.cc' -o -name '*.cpp' -o -name '*.in' \) -print 2>/dev/null |
         LC_ALL=C sort | xargs -r grep -nHE "$pattern" || true)"
if [[ -n "$found" ]]; then
  printf '%s\n' "$found"
  echo "Operating-system conditionals outside src/platform: give the code a platform member instead." >&2
  exit 1
fi
