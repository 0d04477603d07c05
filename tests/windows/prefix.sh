#!/usr/bin/env bash
# The Wine prefix of the Windows test phase: a throwaway prefix inside the build folder, one
# wineserver for the whole phase.
#
#   prefix.sh prepare [CA.pem]   create the prefix when missing, map "Segoe UI" to an
#                                installed font (Open Sans), trust CA.pem (the local test
#                                service's CA) in the prefix's LocalMachine Root store, and
#                                start one persistent wineserver
#   prefix.sh stop               end the wineserver (and every Wine process of the prefix)
#
# KESTRUN_WINEPREFIX overrides the prefix's folder (default build/wine-prefix).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)

export WINEPREFIX=${KESTRUN_WINEPREFIX:-$root/build/wine-prefix}
export WINEDEBUG=${WINEDEBUG:--all}
# Wine names files on Linux in the locale's character set: without a UTF-8 locale (as in a
# bare environment) a Windows name with non-ASCII letters cannot be created.
export LC_ALL=C.UTF-8
# No Mono or Gecko installer dialogs in a prefix that needs neither.
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}

prepare() {
  local ca=${1:-}
  mkdir -p "$(dirname "$WINEPREFIX")"
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    echo "prefix: creating the Wine prefix $WINEPREFIX"
    wineboot -i >/dev/null 2>&1 || true
    wineserver -w
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
      echo "prefix: wineboot did not create $WINEPREFIX" >&2
      exit 1
    fi
  fi
  # The window's font: "Segoe UI" is not installed; Open Sans stands in with real glyphs, as
  # it does for the Qt view (look.h), so that both windows are measured with the same font.
  # Set on every prepare, so that an older prefix follows.
  wine reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\FontSubstitutes' \
    /v 'Segoe UI' /t REG_SZ /d 'Open Sans' /f >/dev/null 2>&1
  # One persistent wineserver for the phase, so that no test pays for its start.
  wineserver -p </dev/null >/dev/null 2>&1 &
  if [ -n "$ca" ]; then
    local trust="${KESTRUN_TRUST_CA:-$root/build/windows/bin/kestrun-trust-ca.exe}"
    timeout 120 wine "$trust" "$ca"
  fi
}

case "${1:-}" in
  prepare) shift; prepare "$@" ;;
  stop) wineserver -k 2>/dev/null || true ;;
  *) sed -n '2,13p' "$0" | sed 's/^# \{0,1\}//'; exit 2 ;;
esac
