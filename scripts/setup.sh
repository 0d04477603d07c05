#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests, the benchmark and the fuzz targets
# need.
# Idempotent: packages that are already installed are skipped.
#
#   bash scripts/setup.sh            the Linux build (and the tools the Windows build needs)
#   bash scripts/setup.sh windows    also builds the Windows dependencies into build/windows-deps:
#                                    GoogleTest from the source of Debian's googletest package,
#                                    utf8proc from Debian's source package, RapidJSON's headers
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

PACKAGES=(
  build-essential cmake ninja-build pkg-config git ca-certificates
  qt6-base-dev qt6-qpa-plugins libgl-dev
  libcurl4-openssl-dev libssl-dev openssl nettle-dev zlib1g-dev libisal-dev
  rapidjson-dev libutf8proc-dev libcpp-httplib-dev unicode-data locales
  libgtest-dev libgmock-dev
  fonts-open-sans xvfb xauth
  libarchive-tools unzip zip python3 clang-format
  # The Windows build: the cross toolchain, Wine to run its tests, zlib for mingw, the
  # GoogleTest sources and what `apt-get source` needs.
  g++-mingw-w64-x86-64-posix wine wine64 fonts-wine fonts-dejavu-core libz-mingw-w64-dev
  googletest dpkg-dev
  # The Windows release: its installer, code signing, and the manifest reader of the
  # installer's tests.
  nsis osslsigncode python3-yaml
  # The fuzz targets: clang with its sanitizer and libFuzzer runtimes, llvm-symbolizer.
  clang-14 libclang-rt-14-dev llvm-14
)

SUDO=()
if [ "$(id -u)" != 0 ]; then SUDO=(sudo); fi
export DEBIAN_FRONTEND=noninteractive

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  "${SUDO[@]}" apt-get update -q
  "${SUDO[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

if [ "${1:-}" != windows ]; then
  exit 0
fi

# ---- Windows dependencies, built with the project's mingw-w64 toolchain -------------------
deps="$root/build/windows-deps"
toolchain="$root/cmake/toolchains/mingw-w64-x86_64.cmake"
# Bump when the way the dependencies are built changes.
recipe=1
stamp="$deps/ready-$recipe"
if [ -f "$stamp" ]; then
  exit 0
fi
rm -rf "$deps"
mkdir -p "$deps/src" "$deps/prefix" "$deps/rapidjson/include"

# Source packages need deb-src entries. Where the machine's apt sources have none, add the
# deb-src type to the existing entries for the same archives.
has_deb_src() {
  grep -qsE '^[[:space:]]*deb-src[[:space:]]' /etc/apt/sources.list /etc/apt/sources.list.d/*.list ||
    grep -qsE '^Types:.*deb-src' /etc/apt/sources.list.d/*.sources
}
if ! has_deb_src; then
  echo "setup: adding source entries to the existing apt sources"
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    "${SUDO[@]}" sed -i -E 's/^Types:[[:space:]]*deb[[:space:]]*$/Types: deb deb-src/' "$f"
  done
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    "${SUDO[@]}" sed -i -E 's/^([[:space:]]*)deb([[:space:]].*)$/\1deb\2\n\1deb-src\2/' "$f"
  done
  "${SUDO[@]}" apt-get update -q
fi

cross_build() {  # cross_build SOURCE_DIR NAME [CMAKE ARGS...]
  local src=$1 name=$2
  shift 2
  cmake -S "$src" -B "$deps/build-$name" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DKESTRUN_WINDOWS_DEPS="$deps" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$deps/prefix" -DBUILD_SHARED_LIBS=OFF "$@" >/dev/null
  cmake --build "$deps/build-$name" -j "$(nproc 2>/dev/null || echo 2)" >/dev/null
  cmake --install "$deps/build-$name" >/dev/null
}

echo "setup: building GoogleTest for Windows from /usr/src/googletest"
cross_build /usr/src/googletest googletest -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON

echo "setup: building utf8proc for Windows from Debian's source package"
(cd "$deps/src" && apt-get source -q utf8proc >/dev/null 2>&1) || {
  echo "setup: apt-get source utf8proc failed" >&2
  exit 1
}
utf8proc_src=$(find "$deps/src" -maxdepth 1 -type d -name 'utf8proc-*' | head -n 1)
cross_build "$utf8proc_src" utf8proc -DUTF8PROC_ENABLE_TESTING=OFF

echo "setup: RapidJSON's headers for Windows"
cp -r /usr/include/rapidjson "$deps/rapidjson/include/"

touch "$stamp"
