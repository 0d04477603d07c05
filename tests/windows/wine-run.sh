#!/usr/bin/env bash
# Runs one Windows test program under Wine: CMake's cross-compiling emulator for the Windows
# presets, so that ctest lists and runs the Windows cases like the Linux ones.
#
#   wine-run.sh PROGRAM.exe [ARGS...]
#
# One prefix (build/wine-prefix, made by tests/windows/prefix.sh) and one wineserver serve the
# whole Windows test phase; every run is bounded by a time-out.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)

export WINEPREFIX=${KESTRUN_WINEPREFIX:-$root/build/wine-prefix}
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
limit=${KESTRUN_WINE_TIMEOUT:-600}

if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "wine-run: no Wine prefix at $WINEPREFIX (run tests/windows/prefix.sh prepare)" >&2
  exit 1
fi

exec timeout --kill-after=10 "$limit" wine "$@"
