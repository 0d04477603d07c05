#!/usr/bin/env bash
# The Windows test phase: every Windows test program of a Windows preset's build run under
# Wine through ctest, with one prefix and one wineserver for the whole phase, the local
# service kit's CA trusted in that prefix, and a display (Xvfb) for the windows.
#
#   bash tests/windows/phase.sh [PRESET] [CTEST ARGS...]     PRESET: windows (default)
#
# Needs the preset's build and a Linux build of kestrun-kit (the release or development
# preset). Prints the reason of every skipped case and the phase's wall time.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
cd "$root"

preset=${1:-windows}
shift || true

if [ -z "${DISPLAY:-}" ] && [ -z "${KESTRUN_PHASE_UNDER_XVFB:-}" ]; then
  export KESTRUN_PHASE_UNDER_XVFB=1
  exec xvfb-run -a -s "-screen 0 1280x1024x24" bash "$0" "$preset" "$@"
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
if [ -z "$kit" ]; then
  echo "phase: no Linux build of kestrun-kit (build the release or dev preset first)" >&2
  exit 1
fi
export KESTRUN_KIT_PROGRAM=$kit
export KESTRUN_KIT_IDENTITY=${KESTRUN_KIT_IDENTITY:-$root/build/windows-kit-identity}
export KESTRUN_TRUST_CA=$root/build/$preset/bin/kestrun-trust-ca.exe

started=$(date +%s)
bash tests/windows/prefix.sh stop
ca=$("$kit" --identity-folder "$KESTRUN_KIT_IDENTITY" --identity-only)
bash tests/windows/prefix.sh prepare "$ca"

status=0
jobs=$(nproc 2>/dev/null || echo 2)
ctest --preset "$preset" -j "$jobs" "$@" || status=$?
bash tests/print_skips.sh "$root/build/$preset" || true

bash tests/windows/prefix.sh stop
echo "== $preset: Windows test phase took $(( $(date +%s) - started )) s"
exit "$status"
