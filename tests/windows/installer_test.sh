#!/usr/bin/env bash
# The tests of the Windows installer that `cmake --build --preset windows-release` made, run
# under Wine. Every case that runs a Windows program gets a Wine prefix of its own, made by
# `wineboot -i` and removed afterwards, with winemenubuilder disabled so that no shortcut or
# menu entry reaches this machine's desktop.
#
#   bash tests/windows/installer_test.sh [BUILD_FOLDER [CASE...]]
#
# BUILD_FOLDER defaults to build/windows-release; CASE picks cases by name (package, install,
# upgrade, running, user_data, signing, planted_dlls; default: all).
#
# Wine starts every program elevated; the installer refuses that (exit code 5), so the cases
# start it through run_limited.exe, with the limited token linked to Wine's, as Windows starts
# a program for an administrator under User Account Control. Needs a display for the
# launcher's windows (Xvfb is started when there is none). Prints one line per case ("ok",
# "FAIL", "skipped" with its reason) and the time the cases took.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$(cd "${1:-$root/build/windows-release}" && pwd)
shift || true
cases=("$@")
if [ ${#cases[@]} -eq 0 ]; then
  cases=(package install upgrade running user_data signing planted_dlls)
fi

if [ -z "${DISPLAY:-}" ] && [ -z "${KESTRUN_INSTALLER_TEST_UNDER_XVFB:-}" ]; then
  export KESTRUN_INSTALLER_TEST_UNDER_XVFB=1
  exec xvfb-run -a -s "-screen 0 1280x1024x24" bash "$0" "$build" "${cases[@]}"
fi

version=$(sed -n 's/^project(KestrunLauncher VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
older_version=1.6.0
installer="$build/kestrun-launcher-setup-$version-x64.exe"
program="$build/bin/kestrun-launcher.exe"
settings="$build/packaging/settings.cmake"
packaging="$root/packaging/windows"
icon="$root/unified_launcher/win/kestrun-launcher.ico"
uninstall_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Ferrowick.KestrunLauncher'
account_url=$(sed -n 's/^  set(ACCOUNT_URL \[==\[\(.*\)\]==\])$/\1/p' "$settings")
base_url=$(sed -n 's/^  set(RELEASE_BASE_URL \[==\[\(.*\)\]==\])$/\1/p' "$settings")
python=/usr/bin/python3
checks="$here/installer/checks.py"
cc=x86_64-w64-mingw32-gcc

for file in "$installer" "$program" "$settings"; do
  [ -f "$file" ] || { echo "installer_test: no $file (build the windows-release preset)" >&2; exit 1; }
done

export WINEDEBUG=-all
# Wine names files on Linux in the locale's character set; without a UTF-8 locale a name
# with non-ASCII letters cannot be created.
export LC_ALL=C.UTF-8
# No Mono or Gecko dialogs, and nothing of the prefix's shortcuts on this machine's desktop.
base_overrides='mscoree,mshtml=;winemenubuilder.exe=d'
export WINEDLLOVERRIDES=$base_overrides
# Every run of a Windows program is bounded.
wine_limit=300

work=$(mktemp -d "${TMPDIR:-/tmp}/kestrun-installer-test.XXXXXX")
# A home of the tests' own: wineboot links a prefix's Desktop and Documents to the home's
# folders when they exist, and nothing of a prefix may reach this machine's.
export HOME="$work/home"
mkdir -p "$HOME"
prefix_in_use=
cleanup() {
  if [ -n "$prefix_in_use" ]; then
    WINEPREFIX=$prefix_in_use wineserver -k 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# ---- Reporting ---------------------------------------------------------------------------------
failures=0
case_failures=0
case_name=
fail() {
  echo "FAIL $case_name: $*" >&2
  case_failures=$((case_failures + 1))
}
skip() { echo "skipped $case_name: $*"; }
expect_eq() {  # expect_eq ACTUAL EXPECTED WHAT
  [ "$1" = "$2" ] || fail "$3: got '$1', expected '$2'"
}
expect_same() {  # expect_same BEFORE AFTER WHAT: two snapshots
  if [ "$1" != "$2" ]; then
    fail "$3 changed:"
    diff <(printf '%s\n' "$1") <(printf '%s\n' "$2") | sed 's/^/    /' >&2 || true
  fi
}

# ---- Helpers built once: the token helper, the planted DLL and its control ----------------------
tools="$work/tools"
mkdir -p "$tools"
"$cc" -Wall -Wextra -O2 -municode -o "$tools/run_limited.exe" "$here/installer/run_limited.c"
"$cc" -Wall -Wextra -O2 -shared -o "$tools/planted.dll" "$here/planted_dll/planted_dll.c"
printf '1 24 "%s"\n' "$root/unified_launcher/win/kestrun-launcher.manifest" >"$tools/control.rc"
x86_64-w64-mingw32-windres "$tools/control.rc" -O coff -o "$tools/control.res"
"$cc" -Wall -Wextra -O2 -municode -o "$tools/dll_control.exe" "$here/installer/dll_control.c" \
  "$tools/control.res" -lcomctl32 -lshell32 -lole32 -ladvapi32 -lgdi32 -luser32

# The path by which Windows programs in the prefix see a file of this machine.
win_path() {
  local path=$1
  if [[ "$path" == "$WINEPREFIX/drive_c/"* ]]; then
    path=${path#"$WINEPREFIX/drive_c/"}
    printf 'C:\\%s' "${path//\//\\}"
  else
    printf 'Z:%s' "${path//\//\\}"
  fi
}

# ---- Prefixes ----------------------------------------------------------------------------------
# A new prefix for the current case; sets the paths of the user's folders in it.
new_prefix() {
  export WINEPREFIX="$work/prefix-$1"
  prefix_in_use=$WINEPREFIX
  wineboot -i >/dev/null 2>&1 || true
  timeout 120 wineserver -w || true
  [ -f "$WINEPREFIX/system.reg" ] || { echo "installer_test: wineboot made no prefix" >&2; exit 1; }
  profile="$WINEPREFIX/drive_c/users/$(id -un)"
  [ -d "$profile" ] || { echo "installer_test: no profile at $profile" >&2; exit 1; }
  local_app_data="$profile/AppData/Local"
  install_dir="$local_app_data/Programs/Kestrun Launcher"
  start_menu_link="$profile/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Kestrun Launcher.lnk"
  desktop_link="$profile/Desktop/Kestrun Launcher.lnk"
  ferrowick="$local_app_data/Ferrowick"
  suite="$ferrowick/KestrunSuite"
}
# Waits until every program of the prefix has ended (the uninstaller goes on in a copy of
# itself after the one started has ended).
wait_for_prefix() {
  timeout 120 wineserver -w || fail "the prefix's programs did not end within 120 s"
}
drop_prefix() {
  [ -n "$prefix_in_use" ] || return 0
  wineserver -k 2>/dev/null || true
  rm -rf "$prefix_in_use"
  prefix_in_use=
}

# Runs a Windows program (a path of this machine or of the prefix) as a non-elevated user
# would; sets $status to its exit code.
run_limited() {
  local program=$1
  shift
  [[ "$program" != /* ]] || program=$(win_path "$program")
  status=0
  timeout --kill-after=10 "$wine_limit" wine "$tools/run_limited.exe" "$program" "$@" </dev/null \
    >"$work/run.log" 2>&1 || status=$?
}
# Runs a Windows program as Wine starts it (elevated); sets $status.
run_elevated() {
  status=0
  timeout --kill-after=10 "$wine_limit" wine "$@" </dev/null >"$work/run.log" 2>&1 || status=$?
}

# Every value of the uninstall entry, as NAME=TYPE:VALUE lines ("none" without the entry).
uninstall_entry() {
  local output
  output=$(wine reg query "$uninstall_key" 2>/dev/null | tr -d '\r') || { echo none; return; }
  sed -n 's/^    \([A-Za-z]*\)    \(REG_[A-Z_]*\)    \{0,1\}\(.*\)$/\1=\2:\3/p' <<<"$output" | sort
}
entry_value() {  # entry_value NAME: the value alone
  uninstall_entry | sed -n "s/^$1=[A-Z_]*://p"
}

# What a case compares before and after: every entry below the given folders with its type
# and, for files, the SHA-256 of its content; a link with its target.
snapshot() {
  local path
  for path in "$@"; do
    if [ -d "$path" ] && [ ! -L "$path" ]; then
      (cd "$path" && find . -printf '%y %p -> %l\n' | sort &&
        find . -type f -print0 | sort -z | xargs -0 -r sha256sum)
    elif [ -L "$path" ]; then
      echo "link $path -> $(readlink "$path")"
    elif [ -e "$path" ]; then
      sha256sum "$path"
    else
      echo "absent $path"
    fi
  done
}
# What the installer and uninstaller may change: the install folder, the shortcuts (what
# they hold besides the times a shortcut records), the entry and everything under Ferrowick.
installation_state() {
  snapshot "$install_dir" "$ferrowick"
  local link
  for link in "$start_menu_link" "$desktop_link"; do
    if [ -e "$link" ]; then
      echo "$link: $("$python" "$checks" lnk "$link")"
    else
      echo "absent $link"
    fi
  done
  uninstall_entry
}

# The launcher's data as a user who has used it has it: a settings file with a remembered
# (DPAPI-sealed, Base64) session, an installed package with its marker, lock and current
# record, and the bots' data folders, inside KestrunSuite and beside it.
make_user_data() {
  local with_bot_data=${1:-yes}
  local package="$suite/apps/corvane/1.4.2-3f0c1e9a7b55d2c48e61"
  mkdir -p "$package/lib" "$suite/current"
  printf '{\r\n  "email": "ana@example.com",\r\n  "server": "corvane",\r\n  "remember": true,\r\n  "legacy_import_disabled": true,\r\n  "access_token_protected": "%s"\r\n}\r\n' \
    "$( (printf '\x01\x00\x00\x00\xd0\x8c\x9d\xdf\x01\x15\xd1\x11\x8c\x7a\x00\xc0\x4f\xc2\x97\xeb'; head -c 230 /dev/urandom) | base64 -w0)" \
    >"$suite/settings.json"
  printf '\0' >"$suite/apps/corvane/.install.lock"
  head -c 40000 /dev/urandom >"$package/corvane-bot.exe"
  head -c 3000 /dev/urandom >"$package/lib/dados.bin"
  printf '{\r\n  "schema": 1,\r\n  "product": "corvane",\r\n  "version": "1.4.2"\r\n}\r\n' \
    >"$package/.kestrun-install.json"
  printf '{\r\n  "schema": 1,\r\n  "product": "corvane"\r\n}\r\n' >"$suite/current/corvane.json"
  mkdir -p "$ferrowick/KestrunWorkbench/data"
  echo "corvane: última execução" >"$ferrowick/KestrunWorkbench/data/last-run.txt"
  if [ "$with_bot_data" = yes ]; then
    mkdir -p "$suite/data/mira-bot"
    echo "mira: estado" >"$suite/data/mira-bot/state.txt"
  fi
}

# ---- Cases -------------------------------------------------------------------------------------

# The installer as a file: its name, subsystem, manifest, version resource and icon, and the
# winget manifest written for it.
case_package() {
  local headers
  headers=$(x86_64-w64-mingw32-objdump -p "$installer")
  grep -Eq '^Subsystem[[:space:]]+0*2[[:space:]]+\(Windows GUI\)' <<<"$headers" || fail "not a GUI program"
  grep -Eq '^Magic[[:space:]]+020b' <<<"$headers" || fail "not a 64-bit program"
  LC_ALL=C grep -a -q -F 'level="asInvoker"' "$installer" ||
    fail "its manifest does not ask to run as the invoking user"
  LC_ALL=C grep -a -q -E 'level="(requireAdministrator|highestAvailable)"' "$installer" &&
    fail "its manifest asks for elevation"
  "$python" "$checks" version "$installer" ProductName "Kestrun Launcher" CompanyName Ferrowick \
    ProductVersion "$version" FileVersion "$version" >/dev/null || fail "version resource"
  "$python" "$checks" icon "$icon" "$installer" >/dev/null || fail "the product's icon"
  "$python" "$checks" winget "$build/winget" "$installer" "$version" "$base_url" >/dev/null ||
    fail "winget manifest"
}

case_install() {
  new_prefix install
  make_user_data
  local profile_before data_before
  profile_before=$(snapshot "$profile")
  data_before=$(snapshot "$ferrowick")

  # Started as Wine starts programs, elevated: refused, nothing changed.
  run_elevated "$installer" /S
  expect_eq "$status" 5 "exit code of an elevated silent install"
  expect_same "$profile_before" "$(snapshot "$profile")" "the profile after the elevated run"
  expect_eq "$(uninstall_entry)" none "uninstall entry after the elevated run"

  run_limited "$installer" /S
  expect_eq "$status" 0 "exit code of the silent install"
  expect_eq "$(ls -A "$install_dir" | tr '\n' ' ')" "kestrun-launcher.exe uninstall.exe " \
    "the install folder"
  cmp -s "$program" "$install_dir/kestrun-launcher.exe" || fail "the installed program is not the build's"
  local folder_win program_win uninstaller_win
  folder_win=$(win_path "$install_dir")
  program_win="$folder_win\\kestrun-launcher.exe"
  uninstaller_win="$folder_win\\uninstall.exe"

  if [ -f "$start_menu_link" ]; then
    local link
    link=$("$python" "$checks" lnk "$start_menu_link") || fail "the Start menu shortcut is no shell link"
    expect_eq "$(jq_field "$link" target)" "$program_win" "the shortcut's target"
    expect_eq "$(jq_field "$link" working_dir)" "$folder_win" "the shortcut's working folder"
    expect_eq "$(jq_field "$link" icon_location),$(jq_field "$link" icon_index)" "$program_win,0" \
      "the shortcut's icon"
  else
    fail "no Start menu shortcut at $start_menu_link"
  fi
  [ ! -e "$desktop_link" ] || fail "a silent install made a desktop shortcut"

  local sizes expected_size
  sizes=$(($(stat -c %s "$install_dir/kestrun-launcher.exe") + $(stat -c %s "$install_dir/uninstall.exe")))
  expected_size=$(printf '0x%x' $(((sizes + 1023) / 1024)))
  expect_eq "$(uninstall_entry)" "$(sort <<EOF
DisplayIcon=REG_SZ:$program_win,0
DisplayName=REG_SZ:Kestrun Launcher
DisplayVersion=REG_SZ:$version
EstimatedSize=REG_DWORD:$expected_size
HelpLink=REG_SZ:$account_url
InstallLocation=REG_SZ:$folder_win
NoModify=REG_DWORD:0x1
NoRepair=REG_DWORD:0x1
Publisher=REG_SZ:Ferrowick
QuietUninstallString=REG_SZ:"$uninstaller_win" /S
UninstallString=REG_SZ:"$uninstaller_win"
EOF
)" "the uninstall entry"
  expect_same "$data_before" "$(snapshot "$ferrowick")" "the user's data after the install"

  # The installed program works from there.
  local smoke_status=0
  (cd "$install_dir" && timeout "$wine_limit" wine kestrun-launcher.exe --smoke-check --report \
    'C:\smoke.json' </dev/null >"$work/smoke.log" 2>&1) || smoke_status=$?
  expect_eq "$smoke_status" 0 "exit code of the installed program's smoke check ($(tr -d '\r' <"$work/smoke.log"))"
  "$python" -c 'import json, sys; r = json.load(open(sys.argv[1])); sys.exit(0 if r["ok"] is True and r["frozen"] is True and r["version"] == sys.argv[2] else 1)' \
    "$WINEPREFIX/drive_c/smoke.json" "$version" || fail "the smoke check's report"
  rm -f "$WINEPREFIX/drive_c/smoke.json"

  # The same version again reinstalls in place.
  local installed
  installed=$(installation_state)
  run_limited "$installer" /S
  expect_eq "$status" 0 "exit code of a reinstall of the same version"
  expect_same "$installed" "$(installation_state)" "the installation after a reinstall"

  # The uninstall command as the entry gives it.
  local quiet
  quiet=$(entry_value QuietUninstallString)
  expect_eq "$quiet" "\"$uninstaller_win\" /S" "the quiet uninstall command"
  run_limited "$uninstaller_win" /S
  expect_eq "$status" 0 "exit code of uninstall.exe /S"
  wait_for_prefix
  expect_eq "$(uninstall_entry)" none "uninstall entry after the uninstall"
  # What stays: the user's data; %LOCALAPPDATA%\Programs, the user's folder for programs
  # (Windows' known folder UserProgramFiles), which the installer created in a new profile;
  # and the empty folder of the uninstaller's temporary copy, which NSIS leaves in %TEMP% for
  # Windows to remove at the next start.
  expect_same "$profile_before" "$(snapshot "$profile" | grep -v -x -E \
    -e 'd \./AppData/Local/Programs -> ' -e 'd \./(AppData/Local/)?Temp/~nsu[^/]*\.tmp -> ')" \
    "the profile after the uninstall"
}

# One field of the JSON object that checks.py lnk prints.
jq_field() {
  "$python" -c 'import json, sys; print(json.loads(sys.argv[1]).get(sys.argv[2], ""))' "$1" "$2"
}

case_upgrade() {
  new_prefix upgrade
  make_user_data
  local custom="$WINEPREFIX/drive_c/Jogos/Kestrun Launcher"
  local elsewhere="$WINEPREFIX/drive_c/Outra pasta"
  run_limited "$older_installer" /S "/D=$(win_path "$custom")"
  expect_eq "$status" 0 "exit code of the older installer's install"
  expect_eq "$(entry_value DisplayVersion)" "$older_version" "DisplayVersion after the older install"
  expect_eq "$(entry_value InstallLocation)" "$(win_path "$custom")" "InstallLocation from /D="
  cmp -s "$older_program" "$custom/kestrun-launcher.exe" || fail "the older program is not installed"
  local data_before
  data_before=$(snapshot "$ferrowick")
  install_dir=$custom

  # The newer one upgrades in place, whatever /D= says.
  run_limited "$installer" /S "/D=$(win_path "$elsewhere")"
  expect_eq "$status" 0 "exit code of the upgrade"
  [ ! -e "$elsewhere" ] || fail "the upgrade went to /D= instead of the installed folder"
  expect_eq "$(ls -A "$custom" | tr '\n' ' ')" "kestrun-launcher.exe uninstall.exe " "the folder after the upgrade"
  cmp -s "$program" "$custom/kestrun-launcher.exe" || fail "the upgrade did not replace the program"
  expect_eq "$(entry_value DisplayVersion)" "$version" "DisplayVersion after the upgrade"
  expect_eq "$(entry_value InstallLocation)" "$(win_path "$custom")" "InstallLocation after the upgrade"
  expect_eq "$(jq_field "$("$python" "$checks" lnk "$start_menu_link")" target)" \
    "$(win_path "$custom")\\kestrun-launcher.exe" "the shortcut after the upgrade"
  expect_same "$data_before" "$(snapshot "$ferrowick")" "the user's data after the upgrade"

  # The older one over the newer install refuses and changes nothing.
  local installed
  installed=$(installation_state)
  run_limited "$older_installer" /S
  expect_eq "$status" 4 "exit code of the older installer over a newer install"
  expect_same "$installed" "$(installation_state)" "the installation after the refused downgrade"
}

case_running() {
  new_prefix running
  run_limited "$installer" /S
  expect_eq "$status" 0 "exit code of the install"
  local first second
  (cd "$install_dir" && exec wine kestrun-launcher.exe </dev/null >"$work/first.log" 2>&1) &
  first=$!
  (cd "$install_dir" && exec wine kestrun-launcher.exe </dev/null >"$work/second.log" 2>&1) &
  second=$!
  sleep 5
  kill -0 "$first" 2>/dev/null || fail "the first launcher ended ($(cat "$work/first.log"))"
  kill -0 "$second" 2>/dev/null || fail "the second launcher ended beside the first ($(cat "$work/second.log"))"

  local installed
  installed=$(installation_state)
  run_limited "$installer" /S
  expect_eq "$status" 3 "exit code of a silent install while launchers run"
  expect_same "$installed" "$(installation_state)" "the installation after the refused install"

  # The uninstaller's own exit code, from a copy run in place of the temporary one.
  cp "$install_dir/uninstall.exe" "$work/uninstall-copy.exe"
  run_limited "$work/uninstall-copy.exe" /S "_?=$(win_path "$install_dir")"
  expect_eq "$status" 3 "exit code of a silent uninstall while launchers run"
  expect_same "$installed" "$(installation_state)" "the installation after the refused uninstall"

  kill "$first" "$second" 2>/dev/null || true
  wait "$first" "$second" 2>/dev/null || true
  run_limited "$installer" /S
  expect_eq "$status" 0 "exit code of an install once the launchers ended"
}

# Runs the uninstaller from a copy, as its temporary copy runs; sets $status.
uninstall_from_copy() {
  cp "$install_dir/uninstall.exe" "$work/uninstall-copy.exe"
  run_limited "$work/uninstall-copy.exe" /S "$@" "_?=$(win_path "$install_dir")"
}

case_user_data() {
  new_prefix user-data
  local bots_data outside
  # By default the uninstaller keeps everything under Ferrowick; /REMOVEUSERDATA removes
  # KestrunSuite's settings.json, apps and current, and nothing else.
  run_limited "$installer" /S
  make_user_data
  # A package path beyond MAX_PATH and a read-only file are removed too.
  local deep="$suite/apps/corvane/1.4.2-3f0c1e9a7b55d2c48e61/lib"
  for i in $(seq 1 8); do deep="$deep/uma-pasta-de-nome-bem-comprido-$i"; done
  mkdir -p "$deep" && echo fundo >"$deep/arquivo.txt"
  chmod a-w "$suite/apps/corvane/1.4.2-3f0c1e9a7b55d2c48e61/corvane-bot.exe"
  bots_data=$(snapshot "$ferrowick/KestrunWorkbench" "$suite/data")
  uninstall_from_copy /REMOVEUSERDATA
  expect_eq "$status" 0 "exit code of an uninstall with /REMOVEUSERDATA"
  expect_eq "$(ls -A "$suite" | tr '\n' ' ')" "data " "KestrunSuite after /REMOVEUSERDATA"
  expect_same "$bots_data" "$(snapshot "$ferrowick/KestrunWorkbench" "$suite/data")" "the bots' data"
  [ ! -e "$install_dir" ] || fail "the install folder stays"

  # Without a data folder in it, KestrunSuite goes too; Ferrowick and the bots' data stay.
  rm -rf "$ferrowick"
  run_limited "$installer" /S
  make_user_data no
  bots_data=$(snapshot "$ferrowick/KestrunWorkbench")
  uninstall_from_copy /REMOVEUSERDATA
  expect_eq "$status" 0 "exit code of an uninstall with /REMOVEUSERDATA"
  [ ! -e "$suite" ] || fail "KestrunSuite stays although it held only the launcher's files"
  expect_same "$bots_data" "$(snapshot "$ferrowick/KestrunWorkbench")" "the bots' data"

  # Never through a link: a folder link inside apps is not followed. (Wine shows a Unix
  # symbolic link to a folder as a reparse point, as Windows shows a junction.)
  rm -rf "$ferrowick"
  outside="$WINEPREFIX/drive_c/fora"
  mkdir -p "$outside" && echo "não apagar" >"$outside/canary.txt"
  run_limited "$installer" /S
  make_user_data
  ln -s "$outside" "$suite/apps/corvane/atalho"
  local outside_before
  outside_before=$(snapshot "$outside")
  uninstall_from_copy /REMOVEUSERDATA
  expect_same "$outside_before" "$(snapshot "$outside")" "the folder behind a link in apps"
  if [ -L "$suite/apps/corvane/atalho" ]; then
    # RemoveDirectoryW removes a junction itself on Windows; Wine refuses it for a symbolic
    # link to a non-empty folder, so the link and apps stay and the uninstaller says so.
    skip "removing the link itself: Wine's RemoveDirectoryW does not remove a Unix symbolic link (checked: its target stayed, exit code $status)"
    expect_eq "$status" 2 "exit code when a link could not be removed"
  else
    expect_eq "$status" 0 "exit code with a link in apps"
  fi
  [ ! -e "$suite/settings.json" ] || fail "settings.json stays beside a link in apps"

  # KestrunSuite itself a link: nothing is removed through it.
  rm -rf "$ferrowick" "$outside"
  mkdir -p "$outside" "$ferrowick"
  run_limited "$installer" /S
  local suite_target="$outside/KestrunSuite"
  mkdir -p "$suite_target"
  ln -s "$suite_target" "$suite"
  make_user_data
  outside_before=$(snapshot "$outside")
  uninstall_from_copy /REMOVEUSERDATA
  expect_eq "$status" 2 "exit code when KestrunSuite is a link"
  expect_same "$outside_before" "$(snapshot "$outside")" "the folder behind KestrunSuite's link"
  [ ! -e "$install_dir" ] || fail "the program stays when KestrunSuite is a link"
}

case_signing() {
  local keys="$work/keys" signed="$work/signed"
  mkdir -p "$keys" "$signed/out" "$signed/work" "$signed/bin"
  # A throwaway certificate authority and code-signing certificate; the PKCS#12 password is
  # random and lives in one file.
  cat >"$keys/openssl.cnf" <<'EOF'
[req]
distinguished_name = dn
prompt = no
[dn]
CN = Kestrun Test Code Signing CA
[ca]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[leaf]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = codeSigning
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
EOF
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -config "$keys/openssl.cnf" -extensions ca \
    -keyout "$keys/ca.key" -out "$keys/ca.pem" 2>/dev/null
  openssl req -newkey rsa:2048 -nodes -subj "/CN=Ferrowick/O=Ferrowick" \
    -keyout "$keys/leaf.key" -out "$keys/leaf.csr" 2>/dev/null
  openssl x509 -req -days 2 -in "$keys/leaf.csr" -CA "$keys/ca.pem" -CAkey "$keys/ca.key" \
    -CAcreateserial -extfile "$keys/openssl.cnf" -extensions leaf -out "$keys/leaf.pem" 2>/dev/null
  local password
  password="pw-$(head -c 18 /dev/urandom | base64 | tr -d '+/=')"
  printf '%s' "$password" >"$keys/password"
  openssl pkcs12 -export -inkey "$keys/leaf.key" -in "$keys/leaf.pem" -certfile "$keys/ca.pem" \
    -passout "file:$keys/password" -out "$keys/signing.pfx"

  # Every osslsigncode command line is recorded by a stand-in first in PATH.
  local osslsigncode
  osslsigncode=$(command -v osslsigncode)
  mkdir -p "$signed/path"
  cat >"$signed/path/osslsigncode" <<EOF
#!/bin/sh
printf '%s\n' "\$*" >>"$signed/command-lines"
exec "$osslsigncode" "\$@"
EOF
  chmod +x "$signed/path/osslsigncode"

  # The state from the environment, as each build writes it: a table of configurations.
  local row expected text output
  while IFS='|' read -r row pfx password_file timestamp expected; do
    output=$(env -u KESTRUN_SIGN_PFX -u KESTRUN_SIGN_PASSWORD_FILE -u KESTRUN_SIGN_TIMESTAMP_URL \
      ${pfx:+KESTRUN_SIGN_PFX="$pfx"} ${password_file:+KESTRUN_SIGN_PASSWORD_FILE="$password_file"} \
      ${timestamp:+KESTRUN_SIGN_TIMESTAMP_URL="$timestamp"} \
      cmake -DSETTINGS="$settings" -DSTATE="$signed/work/state-$row" -P "$packaging/signing_state.cmake" 2>&1) ||
      output="failed: $output"
    case "$expected" in
      off) expect_eq "$(cat "$signed/work/state-$row" 2>/dev/null)" "signing=off" "$row: the state"
           expect_eq "$(grep -c 'unsigned' <<<"$output")" 1 "$row: lines saying the artefacts are unsigned" ;;
      on) grep -q -x 'signing=on' "$signed/work/state-$row" 2>/dev/null || fail "$row: the state is not on"
          [ -z "$output" ] || fail "$row: the state printed: $output" ;;
      *) [[ "$output" == failed:*"$expected"* ]] || fail "$row: expected a failure naming '$expected', got: $output"
         [ ! -e "$signed/work/state-$row" ] || fail "$row: a state was written" ;;
    esac
  done <<EOF
no-key||||off
key|$keys/signing.pfx|$keys/password||on
key-without-password|$keys/signing.pfx|||KESTRUN_SIGN_PASSWORD_FILE is not set
password-without-key||$keys/password||KESTRUN_SIGN_PFX is not set
missing-key|$keys/none.pfx|$keys/password||names no file
relative-key|signing.pfx|$keys/password||must be an absolute path
timestamp-without-key|||https://tsa.invalid/|without KESTRUN_SIGN_PFX
bad-timestamp|$keys/signing.pfx|$keys/password|ftp://tsa.invalid/|not an http(s) address
EOF

  # The build's artefacts signed again with the test key, without a rebuild: the program,
  # then the zip and the installer (its uninstaller signed by makensis) made from it.
  local state="$signed/work/state-key"
  cp "$program" "$signed/bin/kestrun-launcher.exe"
  package_step() {  # package_step SCRIPT [-DNAME=VALUE...]
    local script=$1
    shift
    PATH="$signed/path:$PATH" cmake -DSETTINGS="$settings" -DSTATE="$state" \
      -DPROGRAM="$signed/bin/kestrun-launcher.exe" -DOUTPUT_DIR="$signed/out" \
      -DWORK_DIR="$signed/work" "$@" -P "$packaging/$script" >"$signed/work/log" 2>&1 ||
      { fail "$script with the test key: $(cat "$signed/work/log")"; return 1; }
  }
  package_step sign_file.cmake -DFILE="$signed/bin/kestrun-launcher.exe" || return 0
  package_step make_zip.cmake || return 0
  package_step make_installer.cmake || return 0
  package_step make_winget.cmake || return 0
  local signed_installer="$signed/out/kestrun-launcher-setup-$version-x64.exe"
  verify() { osslsigncode verify -CAfile "$keys/ca.pem" -in "$1" >"$signed/work/verify.log" 2>&1; }
  verify "$signed/bin/kestrun-launcher.exe" || fail "the signed program does not verify: $(cat "$signed/work/verify.log")"
  verify "$signed_installer" || fail "the signed installer does not verify: $(cat "$signed/work/verify.log")"
  "$python" "$checks" winget "$signed/out/winget" "$signed_installer" "$version" "$base_url" >/dev/null ||
    fail "the winget manifest of the signed installer"
  mkdir -p "$signed/zip"
  (cd "$signed/zip" && cmake -E tar xf "$signed/out/kestrun-launcher-$version-windows-x64.zip")
  cmp -s "$signed/zip/kestrun-launcher.exe" "$signed/bin/kestrun-launcher.exe" || fail "the zip holds no signed program"
  grep -q 'têm assinatura digital de código' "$signed/zip/LEIA-ME.txt" || fail "LEIA-ME.txt does not say signed"
  ! grep -q 'não tem assinatura' "$signed/zip/LEIA-ME.txt" || fail "LEIA-ME.txt says unsigned"

  # The uninstaller, as the signed installer writes it into the install folder.
  new_prefix signing
  run_limited "$signed_installer" /S
  expect_eq "$status" 0 "exit code of the signed installer's install"
  cmp -s "$signed/bin/kestrun-launcher.exe" "$install_dir/kestrun-launcher.exe" ||
    fail "the installed program is not the signed one"
  cp "$install_dir/uninstall.exe" "$signed/uninstall.exe"
  verify "$signed/uninstall.exe" || fail "the installed uninstaller does not verify: $(cat "$signed/work/verify.log")"
  local smoke_status=0
  (cd "$install_dir" && timeout "$wine_limit" wine kestrun-launcher.exe --smoke-check --report \
    'C:\smoke.json' </dev/null >/dev/null 2>&1) || smoke_status=$?
  expect_eq "$smoke_status" 0 "exit code of the signed program's smoke check"

  # A copy changed by one byte is refused, whichever file it is.
  local file size
  for file in "$signed/bin/kestrun-launcher.exe" "$signed/uninstall.exe" "$signed_installer"; do
    cp "$file" "$signed/tampered.exe"
    size=$(stat -c %s "$file")
    printf '\x5a' | dd of="$signed/tampered.exe" bs=1 seek=$((size / 2)) conv=notrunc status=none
    cmp -s "$file" "$signed/tampered.exe" && printf '\xa5' |
      dd of="$signed/tampered.exe" bs=1 seek=$((size / 2)) conv=notrunc status=none
    verify "$signed/tampered.exe" && fail "$(basename "$file") changed by one byte still verifies"
  done

  # The password is read from its file: never on a command line, never in a file the build
  # or the packaging wrote.
  grep -q -- '-readpass' "$signed/command-lines" || fail "osslsigncode was not given the password file"
  expect_eq "$(grep -c -- ' -in ' "$signed/command-lines")" 3 "osslsigncode runs (program, uninstaller, installer)"
  grep -q -F -- "$password" "$signed/command-lines" && fail "the password is on an osslsigncode command line"
  grep -r -l -F -- "$password" "$signed/out" "$signed/work" "$signed/bin" "$build" 2>/dev/null &&
    fail "the password is in a file above"
  return 0
}

case_planted_dlls() {
  new_prefix planted-dlls
  # Stand-ins for system DLLs that a program started from a download folder could pick up
  # there, and NSIS's plug-ins' names.
  local names="winhttp version uxtheme userenv apphelp propsys dwmapi cryptbase oleacc ntmarta
    profapi riched20 riched32 msftedit textshaping cryptsp wintrust crypt32 secur32 sspicli winmm
    wtsapi32 dbghelp netapi32 mpr shfolder comctl32 kernel.appcore windows.storage iertutil urlmon
    wininet bcrypt msimg32 system nsdialogs"
  # A clean install first, for the comparison.
  run_limited "$installer" /S
  expect_eq "$status" 0 "exit code of the clean install"
  local clean
  clean=$(installation_state)
  uninstall_from_copy
  wait_for_prefix

  local downloads="$work/downloads" name
  mkdir -p "$downloads"
  cp "$installer" "$tools/dll_control.exe" "$downloads/"
  for name in $names; do cp "$tools/planted.dll" "$downloads/$name.dll"; done
  local mark="$work/planted.mark"
  export PLANTED_DLL_MARK
  PLANTED_DLL_MARK=$(win_path "$mark")
  # The control shows which of them Wine's own system DLLs load while any such process
  # starts, before a line of the program runs (Windows loads those from System32): they are
  # taken out until the control loads none.
  local planted=$names loaded
  for _ in 1 2 3 4 5; do
    rm -f "$mark"
    WINEDLLOVERRIDES="$base_overrides;$(tr -s ' \n' ',' <<<"$planted" | sed 's/^,//; s/,$//')=n,b" \
      timeout 60 wine "$downloads/dll_control.exe" >/dev/null 2>&1 || true
    [ -s "$mark" ] || break
    for loaded in $(sed 's/.*\\//; s/\.dll\r\{0,1\}$//I' "$mark" | tr 'A-Z' 'a-z' | sort -u); do
      skip "planted $loaded.dll: Wine's own system DLLs load it from the program's folder when a process starts (Windows takes it from System32)"
      planted=$(tr ' ' '\n' <<<"$planted" | grep -v -x -F "$loaded" | tr '\n' ' ')
      rm -f "$downloads/$loaded.dll"
    done
  done
  if [ -s "$mark" ]; then
    fail "the control still loads a planted DLL: $(cat "$mark")"
  fi
  rm -f "$mark"

  local status_planted=0
  (cd "$downloads" && WINEDLLOVERRIDES="$base_overrides;$(tr -s ' \n' ',' <<<"$planted" | sed 's/^,//; s/,$//')=n,b" \
    timeout "$wine_limit" wine "$tools/run_limited.exe" "$(win_path "$downloads/kestrun-launcher-setup-$version-x64.exe")" /S \
    </dev/null >/dev/null 2>&1) || status_planted=$?
  unset PLANTED_DLL_MARK
  expect_eq "$status_planted" 0 "exit code of the install beside planted DLLs"
  [ ! -s "$mark" ] || fail "the installer loaded planted DLLs: $(tr -d '\r' <"$mark" | tr '\n' ' ')"
  expect_same "$clean" "$(installation_state)" "the installation made beside planted DLLs"
}

# ---- The older installer: the same script at a lower version, with a program of its own ---------
older="$work/older"
mkdir -p "$older"
older_program="$older/kestrun-launcher.exe"
cp "$program" "$older_program"
printf 'older build' >>"$older_program"  # past the image's end: the program runs the same
env -u KESTRUN_SIGN_PFX -u KESTRUN_SIGN_PASSWORD_FILE -u KESTRUN_SIGN_TIMESTAMP_URL \
  cmake -DSETTINGS="$settings" -DSTATE="$older/state" -P "$packaging/signing_state.cmake" >/dev/null 2>&1
cmake -DSETTINGS="$settings" -DSTATE="$older/state" -DVERSION="$older_version" \
  -DPROGRAM="$older_program" -DOUTPUT_DIR="$older" -P "$packaging/make_installer.cmake" >"$older/log" 2>&1 ||
  { cat "$older/log" >&2; echo "installer_test: the older installer could not be made" >&2; exit 1; }
older_installer="$older/kestrun-launcher-setup-$older_version-x64.exe"

started=$SECONDS
for name in "${cases[@]}"; do
  declare -F "case_$name" >/dev/null || { echo "installer_test: no case $name" >&2; exit 2; }
  case_name=$name
  case_failures=0
  case_started=$SECONDS
  "case_$name"
  drop_prefix
  if [ "$case_failures" -eq 0 ]; then
    echo "ok $name ($((SECONDS - case_started)) s)"
  fi
  failures=$((failures + case_failures))
done
echo "installer_test: $(stat -c %s "$installer") bytes in $(basename "$installer"); the cases took $((SECONDS - started)) s"
if [ "$failures" -gt 0 ]; then
  echo "installer_test: $failures failure(s)" >&2
  exit 1
fi
