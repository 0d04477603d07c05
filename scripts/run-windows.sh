#!/usr/bin/env bash
# The Windows launcher under Wine against the development service, on Linux: installs what is
# missing, builds the development service (build/dev) and the Windows launcher with the
# Windows demo bot (build/windows), starts the service with its CONNECT proxy, trusts the
# service's CA in a throwaway Wine prefix (build/wine-demo-prefix) and starts
# kestrun-launcher.exe there with https_proxy naming the proxy. When the launcher's window
# closes, the service and the prefix's wineserver stop.
#
#   bash scripts/run-windows.sh [-- LAUNCHER OPTIONS...]   e.g. -- --server duskmoor
#
#   KESTRUN_DEMO_SLOW=1          the service throttles the package downloads (the bar moves)
#   KESTRUN_DEMO_NEW_VERSION=1   the service publishes a newer package, installed beside the old
#
# Needs a display; without one, run it under xvfb-run: xvfb-run -a bash scripts/run-windows.sh
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

usage() {
  sed -n '2,14p' "$0" | sed 's/^# \{0,1\}//'
}

launcher_args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --) shift; launcher_args=("$@"); break ;;
    -h|--help) usage; exit 0 ;;
    *) echo "run-windows: unknown argument $1 (launcher options go after --)" >&2; exit 2 ;;
  esac
done

bash scripts/setup.sh windows

if [ -z "${DISPLAY:-}" ]; then
  echo "run-windows: no display; start it as: xvfb-run -a bash scripts/run-windows.sh" >&2
  exit 1
fi

echo "== build the development service (build/dev) and the Windows launcher (build/windows)"
cmake --preset dev >/dev/null
cmake --build --preset dev --target kestrun-dev-service
cmake --preset windows >/dev/null
cmake --build --preset windows --target kestrun-launcher kestrun-demo-bot kestrun-trust-ca

windows="$root/build/windows"
state="$windows/dev-service"
ready="$state/ready.txt"
mkdir -p "$state"
rm -f "$ready"

# The packages carry the Windows demo bot, so that the launcher can start it under Wine.
service_args=(--state-dir "$state" --ready-file "$ready" --proxy
              --bot "$windows/bin/kestrun-demo-bot.exe")
if [ "${KESTRUN_DEMO_SLOW:-0}" = 1 ]; then service_args+=(--slow); fi
if [ "${KESTRUN_DEMO_NEW_VERSION:-0}" = 1 ]; then service_args+=(--new-version); fi

export LSAN_OPTIONS="suppressions=$root/tests/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
export KESTRUN_WINEPREFIX="$root/build/wine-demo-prefix"
export WINEPREFIX="$KESTRUN_WINEPREFIX"
export WINEDEBUG=${WINEDEBUG:--all}
# Wine names files on Linux in the locale's character set: without a UTF-8 locale (as in a
# bare environment) a Windows name with non-ASCII letters cannot be created.
export LC_ALL=C.UTF-8
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}

"$root/build/dev/bin/kestrun-dev-service" "${service_args[@]}" &
service_pid=$!
stop_all() {
  if kill -0 "$service_pid" 2>/dev/null; then
    kill -TERM "$service_pid" 2>/dev/null || true
    wait "$service_pid" 2>/dev/null || true
  fi
  bash tests/windows/prefix.sh stop
}
trap stop_all EXIT

for _ in $(seq 1 600); do
  [ -f "$ready" ] && break
  if ! kill -0 "$service_pid" 2>/dev/null; then
    echo "run-windows: the development service did not start" >&2
    exit 1
  fi
  sleep 0.1
done
if [ ! -f "$ready" ]; then
  echo "run-windows: the development service did not become ready" >&2
  exit 1
fi
proxy=$(sed -n 's/^proxy=//p' "$ready")
ca_bundle=$(sed -n 's/^ca_bundle=//p' "$ready")

echo "== Wine prefix $WINEPREFIX: trusting the service's CA"
KESTRUN_TRUST_CA="$windows/bin/kestrun-trust-ca.exe" bash tests/windows/prefix.sh prepare "$ca_bundle"

echo "== kestrun-launcher.exe under Wine (https_proxy=$proxy); close its window to stop"
status=0
https_proxy="$proxy" HTTPS_PROXY="$proxy" no_proxy= NO_PROXY= \
  wine "$windows/bin/kestrun-launcher.exe" "${launcher_args[@]}" || status=$?
exit "$status"
