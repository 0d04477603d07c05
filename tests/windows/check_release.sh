#!/usr/bin/env bash
# Checks the Windows release package that `cmake --build --preset windows-release` made:
# the zip holds exactly the executable and its read-me; the executable is the build's, a
# GUI-subsystem program that imports no runtime DLL of GCC's or mingw-w64's and statically
# only Windows' known DLLs (every other system DLL is delay-loaded from the system folder),
# carries its manifest and version 1.7.0, and holds none of the development seams' names; the
# read-me has CR LF lines and says whether the program is code-signed, as it is; the installer
# is there, signed when the program is; and the build read only the mingw side.
#
#   bash tests/windows/check_release.sh [BUILD_FOLDER]      default: build/windows-release
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build/windows-release}" && pwd)
version=$(sed -n 's/^project(KestrunLauncher VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
package="$build/kestrun-launcher-$version-windows-x64.zip"
program="$build/bin/kestrun-launcher.exe"
objdump=x86_64-w64-mingw32-objdump

failures=0
fail() {
  echo "check_release: $*" >&2
  failures=$((failures + 1))
}

[ -f "$package" ] || { echo "check_release: no package at $package" >&2; exit 1; }
[ -f "$program" ] || { echo "check_release: no executable at $program" >&2; exit 1; }

listing=$(cmake -E tar tf "$package" | sort | tr '\n' ' ')
[ "$listing" = "LEIA-ME.txt kestrun-launcher.exe " ] || fail "the zip holds: $listing"

unpacked=$(mktemp -d)
trap 'rm -rf "$unpacked"' EXIT
(cd "$unpacked" && cmake -E tar xf "$package")
cmp -s "$unpacked/kestrun-launcher.exe" "$program" ||
  fail "the zip's kestrun-launcher.exe is not the build's"

readme="$unpacked/LEIA-ME.txt"
if grep -q $'[^\r]$' "$readme" || grep -q $'^$' "$readme"; then
  fail "LEIA-ME.txt has a line that does not end in CR LF"
fi
grep -q "Kestrun Launcher $version" "$readme" || fail "LEIA-ME.txt does not name version $version"

# Signed or not, as built: a signed program has a certificate table (its PE header's security
# directory has a size), and the read-me must say what the build did.
certificate_table() {
  "$objdump" -p "$1" | awk '$1 == "Entry" && $2 == "4" && $5 == "Security" { print $4 }'
}
signature=unsigned
[ "$(certificate_table "$program")" = 00000000 ] || signature=signed
if [ "$signature" = signed ]; then
  grep -q 'têm assinatura digital de código' "$readme" || fail "LEIA-ME.txt does not say that the program is signed"
  ! grep -q 'não tem assinatura' "$readme" || fail "LEIA-ME.txt says that the signed program is unsigned"
else
  grep -q 'não tem assinatura digital' "$readme" || fail "LEIA-ME.txt does not say that the program is unsigned"
  ! grep -q 'têm assinatura digital' "$readme" || fail "LEIA-ME.txt says that the unsigned program is signed"
fi
installer="$build/kestrun-launcher-setup-$version-x64.exe"
if [ ! -f "$installer" ]; then
  fail "no installer at $installer"
elif [ "$(certificate_table "$installer")" = 00000000 ] && [ "$signature" = signed ]; then
  fail "the program is signed and the installer is not"
elif [ "$(certificate_table "$installer")" != 00000000 ] && [ "$signature" = unsigned ]; then
  fail "the installer is signed and the program is not"
fi

headers=$("$objdump" -p "$program")
grep -Eq '^Subsystem[[:space:]]+0*2[[:space:]]+\(Windows GUI\)' <<<"$headers" ||
  fail "the executable is not a GUI-subsystem program"
dlls=$(sed -n 's/^[[:space:]]*DLL Name: //p' <<<"$headers" | tr 'A-Z' 'a-z' | sort -u)
[ -n "$dlls" ] || fail "no imported DLL found"
# The KnownDLLs of Windows 10 (HKLM\SYSTEM\CurrentControlSet\Control\Session Manager\
# KnownDLLs, less the WOW64 and ARM emulation entries): Windows takes them from the system
# folder whatever lies beside the program, and loads any other static import from the
# program's folder first, where a planted DLL of that name may lie.
known_dlls=" advapi32.dll clbcatq.dll combase.dll comdlg32.dll coml2.dll difxapi.dll gdi32.dll
  gdiplus.dll imagehlp.dll imm32.dll kernel32.dll msctf.dll msvcrt.dll normaliz.dll nsi.dll
  ole32.dll oleaut32.dll psapi.dll rpcrt4.dll sechost.dll setupapi.dll shcore.dll shell32.dll
  shlwapi.dll user32.dll wldap32.dll ws2_32.dll "
for dll in $dlls; do
  case "$dll" in
    libstdc++* | libgcc* | libwinpthread* | zlib* | libz* | libutf8proc* | msvcp* | vcruntime*)
      fail "the executable needs the runtime DLL $dll" ;;
  esac
  case "$(tr '\n' ' ' <<<"$known_dlls")" in
    *" $dll "*) ;;
    *) fail "the executable imports $dll, which is not one of Windows' known DLLs" ;;
  esac
done

if LC_ALL=C grep -a -q 'KESTRUN_DEV_' "$program"; then
  fail "the executable holds a development seam's name"
fi
for declaration in 'level="asInvoker"' '>true</longPathAware>' '>PerMonitorV2, PerMonitor</dpiAwareness>' \
  'name="Microsoft.Windows.Common-Controls" version="6.0.0.0"'; do
  LC_ALL=C grep -a -q -F "$declaration" "$program" || fail "the manifest lacks $declaration"
done
# "ProductVersion" and its value as the version resource holds them: UTF-16LE, NUL-ended,
# the value aligned on four bytes.
utf16() {
  local out='' c i
  for ((i = 0; i < ${#1}; i++)); do
    c=${1:i:1}
    [ "$c" = . ] && c='\.'
    out+="$c\\x00"
  done
  printf '%s' "$out"
}
LC_ALL=C grep -a -q -P "$(utf16 ProductVersion)\\x00\\x00(\\x00\\x00)?$(utf16 "$version")\\x00\\x00" \
  "$program" || fail "the version resource does not hold ProductVersion $version"

# The build read only the mingw side: no host header folder or Linux library reached a
# compile or link line, and every library or header that CMake or pkg-config found is the
# toolchain's own or one of the Windows dependencies.
for file in compile_commands.json build.ninja; do
  if grep -Eq '(^|[ "=])(-I|-isystem ?)?/usr/(local/)?include\b|/usr/lib/x86_64-linux-gnu|/usr/lib/gcc/x86_64-linux-gnu' \
    "$build/$file"; then
    fail "$file names a header folder or library of the host"
  fi
done
found=$(grep -E '^[A-Za-z0-9_]+_(LIBRARY|LIBRARY_RELEASE|INCLUDE_DIR|INCLUDE_DIRS|DIR|LIBDIR|INCLUDEDIR|LINK_LIBRARIES):[A-Z]+=' \
  "$build/CMakeCache.txt" | grep -v -- '-NOTFOUND$' | sed 's/^[^=]*=//' | tr ';' '\n' | grep '^/' || true)
while IFS= read -r path; do
  [ -n "$path" ] || continue
  case "$path" in
    /usr/x86_64-w64-mingw32/* | /usr/lib/gcc/x86_64-w64-mingw32/* | */windows-deps/*) ;;
    "$root" | "$root"/*) ;;  # the project's own folders
    *) fail "the build found $path outside the mingw side" ;;
  esac
done <<<"$found"

if [ "$failures" -gt 0 ]; then
  echo "check_release: $failures problem(s) in $package" >&2
  exit 1
fi
echo "check_release: $package holds kestrun-launcher.exe $version ($signature; GUI, static, known DLLs only, no seams, built from the mingw side only) and LEIA-ME.txt; the installer is $signature too"
