#!/usr/bin/env bash
# The first command: installs what is missing, builds the development build, starts the
# development service on a free loopback port and the launcher pointed at it through the
# development seams, with LOCALAPPDATA inside the build folder. When the launcher closes, the
# service stops.
#
#   bash scripts/run.sh [-- LAUNCHER OPTIONS...]      e.g. bash scripts/run.sh -- --server duskmoor
#
#   KESTRUN_DEMO_SLOW=1          the service throttles the package downloads (the bar moves)
#   KESTRUN_DEMO_NEW_VERSION=1   the service publishes a newer package, installed beside the old
#
# Needs a display; without one, run it under xvfb-run: xvfb-run -a bash scripts/run.sh
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

usage() {
  sed -n '2,12p' "$0" | sed 's/^# \{0,1\}//'
}

launcher_args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --) shift; launcher_args=("$@"); break ;;
    -h|--help) usage; exit 0 ;;
    *) echo "run: unknown argument $1 (launcher options go after --)" >&2; exit 2 ;;
  esac
done

bash scripts/setup.sh

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "run: no display; start it as: xvfb-run -a bash scripts/run.sh" >&2
  exit 1
fi

echo "== configure and build the development build (build/dev)"
cmake --preset dev >/dev/null
# The launcher and the development service with its demo bot; scripts/test.sh builds the rest.
cmake --build --preset dev --target kestrun-launcher kestrun-dev-service kestrun-demo-bot

build="$root/build/dev"
state="$build/dev-service"
ready="$state/ready.txt"
demo_root="$build/demo-localappdata"
mkdir -p "$state" "$demo_root"
rm -f "$ready"

service_args=(--state-dir "$state" --ready-file "$ready")
if [ "${KESTRUN_DEMO_SLOW:-0}" = 1 ]; then service_args+=(--slow); fi
if [ "${KESTRUN_DEMO_NEW_VERSION:-0}" = 1 ]; then service_args+=(--new-version); fi

export LSAN_OPTIONS="suppressions=$root/tests/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"

"$build/bin/kestrun-dev-service" "${service_args[@]}" &
service_pid=$!
stop_service() {
  if kill -0 "$service_pid" 2>/dev/null; then
    kill -TERM "$service_pid" 2>/dev/null || true
    wait "$service_pid" 2>/dev/null || true
  fi
}
trap stop_service EXIT

# Ready once the service has written its ready file (within a minute).
for _ in $(seq 1 600); do
  [ -f "$ready" ] && break
  if ! kill -0 "$service_pid" 2>/dev/null; then
    echo "run: the development service did not start" >&2
    exit 1
  fi
  sleep 0.1
done
if [ ! -f "$ready" ]; then
  echo "run: the development service did not become ready" >&2
  exit 1
fi
connect_to=$(sed -n 's/^connect_to=//p' "$ready")
ca_bundle=$(sed -n 's/^ca_bundle=//p' "$ready")

echo "== launcher (LOCALAPPDATA=$demo_root); close its window to stop"
status=0
KESTRUN_DEV_CONNECT_TO="$connect_to" KESTRUN_DEV_CA_BUNDLE="$ca_bundle" LOCALAPPDATA="$demo_root" \
  "$build/bin/kestrun-launcher" "${launcher_args[@]}" || status=$?
exit "$status"
