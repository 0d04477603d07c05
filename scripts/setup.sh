#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests, the benchmark and the fuzz targets
# need.
# Idempotent: packages that are already installed are skipped.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config git ca-certificates
  qt6-base-dev qt6-qpa-plugins libgl-dev
  libcurl4-openssl-dev libssl-dev openssl zlib1g-dev libisal-dev
  rapidjson-dev libutf8proc-dev libcpp-httplib-dev unicode-data locales
  libgtest-dev libgmock-dev
  fonts-open-sans xvfb xauth
  libarchive-tools unzip zip python3 clang-format
  clang-14 libclang-rt-14-dev llvm-14
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "setup: installing ${missing[*]}"
SUDO=()
if [ "$(id -u)" != 0 ]; then SUDO=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${SUDO[@]}" apt-get update -q
"${SUDO[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
