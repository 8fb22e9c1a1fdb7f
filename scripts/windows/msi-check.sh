#!/usr/bin/env bash
# Checks the Windows installer under wine, as a user's machine would meet it, in a network namespace
# and on a virtual display of its own (scripts/windows/session.sh), with a wine prefix of its own:
#   1. `msiexec /i` (quiet) installs per machine: the program and resource/hsm-service.jar under
#      "C:\Program Files\Varno İmza", the Start-menu shortcut "Varno İmza", the machine's Run value
#      that starts it with every session, and "Varno İmza" with the version in Programs and Features;
#   2. the program started as the Run value says, with the fault module installed as the vendor's
#      akisp11.dll in System32 and the stand-in java.exe on PATH: its window shows
#      (msi-main-window.png), GET /certificate lists the card's certificate, POST /signature
#      signs an XML document through the helper and the card, and POST /signature/validate runs the
#      helper; the stand-in java reads the ANSI command line (code page 1252 under wine), so the
#      install folder's "İ" must reach it in a form that survives;
#   3. the end of the session (WM_QUERYENDSESSION, WM_ENDSESSION) while a helper runs: the request is
#      answered SERVICE_STOPPING, the helper and its files are gone, and the program ends with 0;
#      a new session (wineboot) starts the program again through the Run value;
#   4. a rebuilt package of the same version, then a newer package (the same files, version N.N.1)
#      replace it: one entry each time;
#   5. `msiexec /x` leaves no file, folder, shortcut or registry value of ours, nor that choice.
# Usage: msi-check.sh OUTPUT_DIR BUILD_DIR   (BUILD_DIR: the program's Windows build, which holds the
#        MSI (target msi), varno-imza.exe, and makes the fault module and the stand-in java).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
session_name=msi
if [ -z "${VARNO_SESSION_NAMESPACE:-}" ]; then
  [ $# -eq 2 ] || { echo "usage: $0 OUTPUT_DIR BUILD_DIR" >&2; exit 2; }
  mkdir -p "$1"
  set -- "$(cd "$1" && pwd)" "$(cd "$2" && pwd)"
  # Built before the network goes.
  nice -n 19 cmake --build "$2" --target msi fakep11 stand_in_java >/dev/null
fi
source "$root/scripts/windows/session.sh"
session_enter "$0" "$@"

session_output=$1
build=$2
cache=${VARNO_WINDOWS_CACHE:-$HOME/.cache/varno-imza-windows}
msi=$(ls "$build"/varno-imza-*-x64.msi | head -1)
version=$(sed -n 's/^.*varno-imza-\(.*\)-x64\.msi$/\1/p' <<<"$msi")
name="Varno İmza"

session_card
session_display
session_cleanup+=("cp '$session_work'/*.log '$session_output/' 2>/dev/null")
session_wine_prefix "$cache/wine-msi"
drive=$WINEPREFIX/drive_c
folder="$drive/Program Files/$name"
user=$(id -un)  # wine names the Windows user after the Linux one
system32=$drive/windows/system32

# The registry as text (wine writes its files only now and then): reg export gives UTF-16.
registry() {  # registry KEY: the key and its subkeys, as UTF-8 text
  wine reg export "$1" "$(windows_path "$session_work/export.reg")" /y >/dev/null 2>&1 || return 0
  iconv -f UTF-16 -t UTF-8 "$session_work/export.reg" | tr -d '\r'
}
run_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Run'
uninstall_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall'
entries() { registry "$uninstall_key" | grep -c "^\"DisplayName\"=\"$name\"$" || true; }
shortcut() {  # the Start-menu shortcut: all users' menu on Windows; wine 8 puts it in the user's
  find "$drive/ProgramData/Microsoft/Windows/Start Menu/Programs" \
    "$drive/users/$user/AppData/Roaming/Microsoft/Windows/Start Menu/Programs" \
    -maxdepth 1 -name "$name.lnk" 2>/dev/null | grep -q .
}
# Every trace of ours: files and folders named after us, and registry text naming us, with the
# wine server's files written out first.
traces() {
  wineserver -k 2>/dev/null || true
  timeout 30 wineserver -w 2>/dev/null || true
  {
    find "$drive" -iname '*varno*' 2>/dev/null
    grep -a -i -l 'varno' "$WINEPREFIX/system.reg" "$WINEPREFIX/user.reg" 2>/dev/null
  } >"$session_output/msi-traces.txt" || true
  [ ! -s "$session_output/msi-traces.txt" ]
}
# A run that was cut short may have left the package installed: the prefix is made anew then.
if ! traces; then
  wineserver -k 2>/dev/null || true
  rm -rf "$WINEPREFIX"
  session_wine_prefix "$WINEPREFIX"
fi
check "no trace of an earlier run in the prefix" traces

# 1. Install.
install_status=0
wine msiexec /i "$(windows_path "$msi")" /qn /l*v "$(windows_path "$session_work/install-msi.log")" >"$session_work/install.log" 2>&1 || install_status=$?
check "msiexec /i $(basename "$msi") ends with 0 (it did with $install_status)" test "$install_status" -eq 0
check "the program is in Program Files\\$name" test -f "$folder/varno-imza.exe"
check "the helper is in its resource folder" test -f "$folder/resource/hsm-service.jar"
check "both card hosts are beside the program" \
  test -f "$folder/varno-imza-card-host.exe" -a -f "$folder/varno-imza-card-host32.exe"
check "the Start-menu shortcut \"$name\"" shortcut
registry "$run_key" >"$session_output/msi-run-key.txt"
check "the Run value starts the installed program" \
  grep -qxF "\"VarnoImza\"=\"\\\"C:\\\\Program Files\\\\$name\\\\varno-imza.exe\\\"\"" "$session_output/msi-run-key.txt"
registry "$uninstall_key" >"$session_output/msi-uninstall-key.txt"
check "Programs and Features shows \"$name\" $version" \
  grep -qxF "\"DisplayVersion\"=\"$version\"" "$session_output/msi-uninstall-key.txt"
check "one entry in Programs and Features" test "$(entries)" -eq 1

# 2. Start as at logon, with the vendor's module and a Java on PATH.
cp "$build/tests/windows/fakep11.dll" "$system32/akisp11.dll"
session_cleanup+=("rm -f '$system32/akisp11.dll'")
mkdir -p "$session_work/java-record"
export WINEPATH=$(windows_path "$build/tests/windows/stand-in-java")
export VARNO_STAND_IN_RECORD=$(windows_path "$session_work/java-record")
command=$(sed -n 's/^"VarnoImza"="\\"C:\\\\Program Files\\\\\(.*\)\\"\"$/\1/p' "$session_output/msi-run-key.txt")
cd "$session_work"
wine "C:\\Program Files\\${command//\\\\/\\}" >"$session_work/agent.log" 2>&1 &
agent=$!
check "the installed program listens on 127.0.0.1:14100" wait_until_answers 60
check "its window shows" wait_for_window "^Varno" 30
sleep 2
shot msi-main-window
curl -s -i http://127.0.0.1:14100/certificate | tr -d '\r' >"$session_output/msi-certificate.txt" || true
check "GET /certificate lists the card's certificate" \
  grep -q '"commonName" *: *"Varno Smoke Test"' "$session_output/msi-certificate.txt"
# The certificate's value is no certificate, so the stand-in card's signature is not checked against it.
sign() {  # sign DOCUMENT: POST /signature, the answer's body
  curl -s -X POST -H 'Content-Type: application/json' http://127.0.0.1:14100/signature \
    --data "{\"certificate\":{\"keyId\":\"AQ==\",\"value\":\"Y2VydA==\"},\"document\":\"$1\",\"pin\":\"1234\"}"
}
# The stand-in java reads its arguments from the ANSI command line, as the JDK's launcher does: with
# the system code page 1252 the folder's "İ" does not survive there, so these work only where the
# program hands java names that do (short names).
sign '<belge>imzalanacak</belge>' >"$session_output/msi-signature.json" || true
signed_document() {  # the returned document holds the card's signature where the placeholder was
  grep -q '"signedDocument" *: *"<belge>[A-Za-z0-9+/=]\{340,\}<\\*/belge>"' "$session_output/msi-signature.json" &&
    grep -q '^C_Sign ' "$session_work/card.log"
}
check "POST /signature signs through the helper and the card" signed_document
curl -s -X POST -H 'Content-Type: application/json' http://127.0.0.1:14100/signature/validate \
  --data '{"document":"<belge/>"}' | tr -d '\r' >"$session_output/msi-validate.json" || true
check "POST /signature/validate runs the helper" grep -q '"signatures"\|\[\]' "$session_output/msi-validate.json"
ascii_jar() {  # the jar's name as java received it: plain ASCII (the short name of the folder)
  local jar
  jar=$(grep -A1 -x -- '-jar' "$session_work/java-record/arguments" | tail -1)
  [ -n "$jar" ] && ! LC_ALL=C grep -q '[^ -~]' <<<"$jar"
}
check "java got the jar's name in a form the ANSI code page carries" ascii_jar

processes() {  # processes of this prefix whose command line matches
  local p
  for p in $(pgrep -f "$1" || true); do
    if grep -qxzF "WINEPREFIX=$WINEPREFIX" "/proc/$p/environ" 2>/dev/null; then
      echo "$p $({ tr '\0' ' ' <"/proc/$p/cmdline"; } 2>/dev/null || true)"
    fi
  done
  return 0
}

# 3. The session ends while a helper runs.
running_program=$(processes 'varno-imza\.exe' | cut -d' ' -f1)
rm -f "$session_work/java-record/pid"
sign '<belge>stand-in java: stall</belge>' >"$session_output/msi-stopped.json" &
request=$!
helper_started() { test -s "$session_work/java-record/pid"; }
waited() { local i; for ((i = 0; i < 60; i++)); do "$@" && return 0; sleep 0.5; done; return 1; }
check "a helper runs" waited helper_started
# The agent's entries in the user's temporary folder (wherever wine puts it): the helper's folder and
# the lock the copy holds while it has entries there.
agent_entries() { find "$drive/users" -name 'varno-imza-*' 2>/dev/null; }
agent_entries >"$session_output/msi-temporary-while-helper-runs.txt"
check "the helper's files are in the temporary folder" grep -qv '\.lock$' "$session_output/msi-temporary-while-helper-runs.txt"
wineboot --end-session >"$session_work/end-session.log" 2>&1 || true
agent_status=0
wait "$agent" || agent_status=$?
wait "$request" || true
check "the program ends with status 0 at the end of the session" test "$agent_status" -eq 0
check "the request is answered SERVICE_STOPPING" grep -q '"errorCode" *: *"SERVICE_STOPPING"' "$session_output/msi-stopped.json"
processes . >"$session_output/msi-processes-after-session.txt"
program_ended() { ! processes 'varno-imza\.exe' | grep -q "^$running_program "; }
check "the program is not running any more" waited program_ended
check "no helper is left running" test -z "$(processes 'java\.exe')"
check "the helper's files are removed" test -z "$(agent_entries)"

# Autostart: a new session (wine's start, wineboot, runs the Run values as Windows does at logon)
# starts the program. wineboot --end-session above may already have started a new session.
wineserver -k 2>/dev/null || true
timeout 30 wineserver -w 2>/dev/null || true
wineboot >/dev/null 2>&1 || true
check "a new session starts the program through the Run value" wait_until_answers 60
check "the copy that answers is the installed program" test -n "$(processes 'Program Files.Varno.*varno-imza\.exe')"
# Ended before the upgrade and the uninstall, which would otherwise find its files in use.
wineserver -k 2>/dev/null || true
timeout 30 wineserver -w 2>/dev/null || true

# 4a. A rebuilt package of the same version (a product code of its own) replaces this one.
rebuilt=$session_work/varno-imza-$version-rebuilt-x64.msi
bash "$root/scripts/windows/make-msi.sh" "$rebuilt" "$build/varno-imza.exe" "$build/resource/hsm-service.jar" \
  "$build/artwork/varno-imza.ico" "$version" >/dev/null
same_status=0
wine msiexec /i "$(windows_path "$rebuilt")" /qn /l*v "$(windows_path "$session_work/reinstall-msi.log")" >"$session_work/reinstall.log" 2>&1 || same_status=$?
check "msiexec /i of a rebuilt $version ends with 0 (it did with $same_status)" test "$same_status" -eq 0
check "one entry in Programs and Features after the same-version reinstall" test "$(entries)" -eq 1
check "the program is still installed" test -f "$folder/varno-imza.exe"

# 4b. A newer package replaces this one.
newer=$session_work/varno-imza-$version.1-x64.msi
bash "$root/scripts/windows/make-msi.sh" "$newer" "$build/varno-imza.exe" "$build/resource/hsm-service.jar" \
  "$build/artwork/varno-imza.ico" "$version.1" >/dev/null
upgrade_status=0
wine msiexec /i "$(windows_path "$newer")" /qn /l*v "$(windows_path "$session_work/upgrade-msi.log")" >"$session_work/upgrade.log" 2>&1 || upgrade_status=$?
check "msiexec /i of version $version.1 ends with 0 (it did with $upgrade_status)" test "$upgrade_status" -eq 0
check "one entry in Programs and Features after the upgrade" test "$(entries)" -eq 1
has_version() { registry "$uninstall_key" | grep -qxF "\"DisplayVersion\"=\"$1\""; }
check "the entry is version $version.1" has_version "$version.1"
check "the program is still installed" test -f "$folder/varno-imza.exe"

# The user switched the autostart off in Task Manager: Windows keeps that choice beside the Run
# value (3 and the time it was switched off). An upgrade keeps it on Windows, where the old package's
# removal knows it is part of an upgrade (UPGRADINGPRODUCTCODE); under wine the value went with the
# same-version reinstall, so it is recorded only now, before the uninstall that must remove it.
approved_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Explorer\StartupApproved\Run'
wine reg add "$approved_key" /v VarnoImza /t REG_BINARY /d 030000000000000000000000 /f /reg:64 >/dev/null 2>&1
startup_choice() { registry "$approved_key" | grep -q '^"VarnoImza"='; }
check "the autostart choice is recorded" startup_choice

# 5. Uninstall.
rm -f "$system32/akisp11.dll"
uninstall_status=0
wine msiexec /x "$(windows_path "$newer")" /qn >"$session_work/uninstall.log" 2>&1 || uninstall_status=$?
check "msiexec /x ends with 0 (it did with $uninstall_status)" test "$uninstall_status" -eq 0
no_startup_choice() { ! startup_choice; }
check "no autostart choice is left under StartupApproved\\Run" no_startup_choice
check "no file, folder, shortcut or registry value of ours is left (msi-traces.txt)" traces

# 6. The varno-imza: link, by which a page starts the agent: the package registers it with a fixed
#    command (a marker, never the URL), `start varno-imza:start` starts the program, a second one
#    while it serves ends by itself without an error box, and the uninstall removes the key.
scheme_key='HKLM\Software\Classes\varno-imza'
link_status=0
wine msiexec /i "$(windows_path "$msi")" /qn >"$session_work/link-install.log" 2>&1 || link_status=$?
check "msiexec /i again, for the link (it ended with $link_status)" test "$link_status" -eq 0
registry "$scheme_key" >"$session_output/msi-scheme.reg"
check "the varno-imza: key has an empty URL Protocol value" grep -qxF '"URL Protocol"=""' "$session_output/msi-scheme.reg"
check "its command is the installed program with the marker, without the URL" \
  grep -qxF '@="\"C:\\Program Files\\Varno İmza\\varno-imza.exe\" --started-by-link"' "$session_output/msi-scheme.reg"
linked() { processes 'varno-imza\.exe.*--started-by-link' | grep -c . || true; }
wine cmd /c start varno-imza:start >/dev/null 2>&1 || true
check "start varno-imza:start starts the program" wait_until_answers 60
check "the copy that answers was started by the link" test "$(linked)" -eq 1
# /wait: cmd returns once the copy the link started has ended; a copy held by an error box never would.
second_status=0
timeout 60 wine cmd /c start /wait varno-imza:start >/dev/null 2>&1 || second_status=$?
check "a second start while it serves ends by itself (status $second_status)" test "$second_status" -eq 0
check "one copy left" test "$(linked)" -eq 1
no_error_box() { ! wait_for_window "^Error" 3; }
check "no error box" no_error_box
check "the first copy still answers" answers
wineserver -k 2>/dev/null || true
timeout 30 wineserver -w 2>/dev/null || true
link_status=0
wine msiexec /x "$(windows_path "$msi")" /qn >"$session_work/link-uninstall.log" 2>&1 || link_status=$?
check "msiexec /x ends with 0 (it did with $link_status)" test "$link_status" -eq 0
no_scheme_key() { ! registry "$scheme_key" | grep -q .; }
check "the uninstall removes the varno-imza: key" no_scheme_key

session_summary
