#!/usr/bin/env bash
# Prints every test that the last ctest run of a build skipped, with the reason the test gave
# (ctest's summary names skipped tests but not why).
#
#   bash tests/print_skips.sh BUILD_FOLDER
set -euo pipefail
log="$1/Testing/Temporary/LastTest.log"
if [ ! -f "$log" ]; then
  echo "print_skips: no test log in $1" >&2
  exit 1
fi
awk '
  / Skipped\r?$/ { reason = ""; collecting = 1; next }
  /^\[  SKIPPED \] / && collecting {
    name = $4
    gsub(/\r/, "", reason)
    printf "skipped %s: %s\n", name, (reason == "" ? "(no reason given)" : reason)
    collecting = 0
    next
  }
  collecting { reason = (reason == "" ? $0 : reason " " $0) }
' "$log"
