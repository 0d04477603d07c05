#!/usr/bin/env bash
# Installs what is missing, builds the development build (AddressSanitizer + UBSan, test
# seams) and the release build and runs every test of both; then cross-builds the Windows
# build and runs its tests as Windows programs under Wine, builds the Windows release
# (the zip, the installer, the winget manifest) and tests it, and runs every fuzz target
# briefly.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh windows

jobs=$(nproc 2>/dev/null || echo 2)
export QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen}
export CTEST_OUTPUT_ON_FAILURE=1

for preset in dev release; do
  echo "== $preset: configure and build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  echo "== $preset: test"
  ctest --preset "$preset" -j "$jobs"
  bash tests/print_skips.sh "build/$preset"
done

# ---- Windows: the cross-build, its tests under Wine, the release package -------------------
echo "== windows: configure and build"
cmake --preset windows >/dev/null
cmake --build --preset windows -j "$jobs"
echo "== windows: test under Wine"
bash tests/windows/phase.sh windows
echo "== windows-release: the release package"
cmake --preset windows-release >/dev/null
cmake --build --preset windows-release -j "$jobs"
ls -l build/windows-release/kestrun-launcher-*-windows-x64.zip
bash tests/windows/check_release.sh build/windows-release
ls -l build/windows-release/kestrun-launcher-setup-*-x64.exe
bash tests/windows/installer_test.sh build/windows-release

# ---- fuzz smoke: every fuzz target for 20 seconds on its seeds and past findings -------------
echo "== fuzz: 20 seconds per target"
bash scripts/fuzz.sh 20
# ---- end of fuzz smoke ----------------------------------------------------------------------
