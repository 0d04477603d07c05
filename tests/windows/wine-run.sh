#!/usr/bin/env bash
# Runs one Windows test program under Wine: CMake's cross-compiling emulator for the Windows
# presets, so that ctest lists and runs the Windows cases like the Linux ones.
#
#   wine-run.sh PROGRAM.exe [ARGS...]
#
# One prefix (build/wine-prefix, made by tests/windows/prefix.sh) and one wineserver serve the
# whole Windows test phase; every run is bounded by a time-out. Each run gets a local HTTPS
# service kit of its own, a Linux process (kestrun-kit) with the CA that the prefix trusts,
# named to the program in KESTRUN_KIT; it ends with the run.
#
#   KESTRUN_WINEPREFIX       the prefix (default build/wine-prefix)
#   KESTRUN_KIT_PROGRAM      the Linux kestrun-kit (default: the release build's, else the
#                            development build's); "none": no kit
#   KESTRUN_KIT_IDENTITY     the kit's identity folder (default build/windows-kit-identity)
#   KESTRUN_WINE_TIMEOUT     seconds per run (default 600)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)

export WINEPREFIX=${KESTRUN_WINEPREFIX:-$root/build/wine-prefix}
export WINEDEBUG=${WINEDEBUG:--all}
# Wine names files on Linux in the locale's character set: without a UTF-8 locale (as in a
# bare environment) a Windows name with non-ASCII letters cannot be created.
export LC_ALL=C.UTF-8
# A test may ask for overrides of its own (the Windows search order for some DLLs, say) in
# KESTRUN_WINE_DLL_OVERRIDES ("name,name=n,b"); they are added to these. Wine takes them from
# the environment of the first Wine process of a tree, never from a child's block.
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}${KESTRUN_WINE_DLL_OVERRIDES:+;$KESTRUN_WINE_DLL_OVERRIDES}"
limit=${KESTRUN_WINE_TIMEOUT:-600}

if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "wine-run: no Wine prefix at $WINEPREFIX (run tests/windows/prefix.sh prepare)" >&2
  exit 1
fi

kit=${KESTRUN_KIT_PROGRAM:-}
if [ -z "$kit" ]; then
  for candidate in "$root/build/release/bin/kestrun-kit" "$root/build/dev/bin/kestrun-kit"; do
    if [ -x "$candidate" ]; then
      kit=$candidate
      break
    fi
  done
fi

kit_pid=
state=
stop_kit() {
  if [ -n "$kit_pid" ]; then
    kill -TERM "$kit_pid" 2>/dev/null || true
    wait "$kit_pid" 2>/dev/null || true
  fi
  if [ -n "$state" ]; then
    rm -rf "$state"
  fi
}
trap stop_kit EXIT

if [ -n "$kit" ] && [ "$kit" != none ] && [ -z "${KESTRUN_KIT:-}" ]; then
  state=$(mktemp -d "${TMPDIR:-/tmp}/kestrun-wine-kit.XXXXXX")
  identity=${KESTRUN_KIT_IDENTITY:-$root/build/windows-kit-identity}
  # The kit ends with this script (its parent), whatever ends the script.
  "$kit" --identity-folder "$identity" --ready-file "$state/ready" </dev/null \
    >"$state/log" 2>&1 &
  kit_pid=$!
  for _ in $(seq 1 300); do
    [ -f "$state/ready" ] && break
    if ! kill -0 "$kit_pid" 2>/dev/null; then
      echo "wine-run: the kit did not start:" >&2
      cat "$state/log" >&2
      exit 1
    fi
    sleep 0.05
  done
  if [ ! -f "$state/ready" ]; then
    echo "wine-run: the kit did not become ready" >&2
    exit 1
  fi
  KESTRUN_KIT=$(sed -n 's/^control=//p' "$state/ready")
  export KESTRUN_KIT
fi

status=0
timeout --kill-after=10 "$limit" wine "$@" || status=$?
exit "$status"
