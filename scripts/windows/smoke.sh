#!/usr/bin/env bash
# Smoke test of the whole Windows program under wine, on a virtual display, in a network namespace of
# its own (port 14100 and the loopback stay private; wine's sockets are the host's, so the Linux side
# reaches the program over 127.0.0.1:14100):
#   1. varno-imza.exe starts and its window shows (screenshot main-window.png);
#   2. OPTIONS and GET /certificate answer from the Linux side, the card being our fault PKCS#11
#      module built as a DLL and installed beside the program as akisp11.dll (the default card type)
#      with one self-signed RSA certificate;
#   3. a signing request without a PIN opens the agent's PIN window (screenshot pin-dialog.png);
#      Escape answers PIN_ENTRY_CANCELLED;
#   4. another socket with SO_REUSEADDR cannot bind the port; a second copy cannot bind it and shows
#      the "Error occured" box (screenshot
#      second-copy.png); after OK it ends and the first copy still answers.
# Usage: smoke.sh OUTPUT_DIR [BUILD_DIR]   (BUILD_DIR: where build-program.sh linked varno-imza.exe,
#        default build/windows-program). Needs root for the namespace. Exit 0 when every check passes.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
session_name=smoke
if [ -z "${VARNO_SESSION_NAMESPACE:-}" ]; then
  [ $# -ge 1 ] || { echo "usage: $0 OUTPUT_DIR [BUILD_DIR]" >&2; exit 2; }
  mkdir -p "$1"
  set -- "$(cd "$1" && pwd)" "$(cd "${2:-$root/build/windows-program}" && pwd)"
fi
source "$root/scripts/windows/session.sh"
session_enter "$0" "$@"

session_output=$1
build=$2
cache=${VARNO_WINDOWS_CACHE:-$HOME/.cache/varno-imza-windows}

exe=$build/varno-imza.exe
jar=$build/resource/hsm-service.jar
[ -f "$exe" ] && [ -f "$jar" ] || { echo "smoke: no $exe with resource/hsm-service.jar (run build-program.sh)"; exit 1; }
# The fault module as a DLL: the program's build folder makes it (the windows tier's test target).
nice -n 19 cmake --build "$build" --target fakep11 windows_child >/dev/null
dll=$build/tests/windows/fakep11.dll

# The program as a user would install it: the exe with its card hosts, resource/ beside it, the vendor module on the
# search path (the program's own folder comes first).
program=$session_work/Varno
mkdir -p "$program/resource"
cp "$exe" "$build/varno-imza-card-host.exe" "$build/varno-imza-card-host32.exe" "$program/"
cp "$jar" "$program/resource/"
cp "$dll" "$program/akisp11.dll"

session_card
session_display
session_wine_prefix "$cache/wine-smoke"

# The page of the PIN steps below is allowed machine-wide, as an administrator would allow an
# intranet site; the holder's own decisions of earlier runs go, so that the consent step asks again.
machine_settings="$WINEPREFIX/drive_c/ProgramData/Varno İmza"
mkdir -p "$machine_settings"
printf '{"allowedOrigins": ["https://smoke.example"]}\n' >"$machine_settings/settings.json"
rm -f "$WINEPREFIX/drive_c/users/$(id -un)/AppData/Roaming/Varno İmza/settings.json"

# 1. The first copy.
cd "$program"
start=$SECONDS
wine ./varno-imza.exe >"$session_work/first.log" 2>&1 &
first=$!
session_cleanup+=("kill $first")
wait_until_answers 60 || true
check "the first copy listens on 127.0.0.1:14100 ($((SECONDS - start)) s after start)" answers
check "its window shows" wait_for_window "^Varno" 30
sleep 2  # the first paint
shot main-window

# 2. The service, from the Linux side.
curl -s -i -X OPTIONS http://127.0.0.1:14100/certificate | tr -d '\r' >"$session_output/options.txt" || true
check "OPTIONS answers 200 with the CORS headers" \
  grep -q '^Access-Control-Allow-Methods: GET,POST,OPTIONS' "$session_output/options.txt"
curl -s -i http://127.0.0.1:14100/certificate | tr -d '\r' >"$session_output/certificate.txt" || true
check "GET /certificate answers 200" grep -q '^HTTP/1.1 200' "$session_output/certificate.txt"
check "GET /certificate lists the card's certificate" grep -q '"commonName" *: *"Varno Smoke Test"' "$session_output/certificate.txt"
check "the card module was loaded from akisp11.dll" grep -q '^C_Initialize' "$session_work/card.log"
sleep 1
shot main-window-after-requests

# The card holder gives up in the agent's window titled *TITLE*: a screenshot NAME once it has been
# painted, then Escape (there is no window manager: the window is focused directly).
escape_in_window() {  # escape_in_window TITLE NAME
  local window
  sleep 2  # the first paint
  shot "$2"
  window=$(xdotool search --onlyvisible --name "$1" 2>/dev/null | head -1 || true)
  [ -n "$window" ] || return 0
  xdotool windowfocus "$window" >/dev/null 2>&1 || true
  sleep 0.5
  xdotool key Escape >/dev/null 2>&1 || true
}

# A site not yet allowed: the agent asks the card holder first; Escape refuses it.
curl -s -o "$session_output/consent-answer.json" -H 'Origin: https://izin.smoke.example' \
  http://127.0.0.1:14100/certificate &
consent_request=$!
check "a site not yet allowed opens the consent window" wait_for_window "Site izni" 30
escape_in_window "Site izni" consent-dialog
wait "$consent_request" || true
check "Escape in the consent window answers ORIGIN_NOT_ALLOWED" \
  grep -q ORIGIN_NOT_ALLOWED "$session_output/consent-answer.json"

# The card holder's own PIN entry: a signing request without a PIN opens the agent's PIN window, which
# names the page; Escape gives up.
curl -s http://127.0.0.1:14100/certificate >"$session_work/listing.json" || true
key_id=$(python3 -c '
import json, sys
listing = json.load(open(sys.argv[1]))
entries = listing if isinstance(listing, list) else listing.get("certificate", [])
print(entries[0]["keyId"] if entries else "")' "$session_work/listing.json" 2>/dev/null || true)
curl -s -o "$session_output/pin-entry-answer.json" -H 'Origin: https://smoke.example' \
  -H 'Content-Type: application/json' \
  -d "{\"certificate\":{\"keyId\":\"$key_id\"},\"signedInfo\":\"$(printf '<ds:SignedInfo/>' | base64)\",\"base64\":true}" \
  http://127.0.0.1:14100/signature/signedinfo &
pin_request=$!
check "a signing request without a PIN opens the agent's PIN window" wait_for_window "PIN kodu" 30
escape_in_window "PIN kodu" pin-dialog
wait "$pin_request" || true
check "Escape in the PIN window answers PIN_ENTRY_CANCELLED" grep -q PIN_ENTRY_CANCELLED "$session_output/pin-entry-answer.json"

# Another program that sets SO_REUSEADDR cannot listen on the agent's port beside it (on Windows only
# because the agent's socket has SO_EXCLUSIVEADDRUSE; windows_tests checks that option itself).
second_bind_fails() { ! wine "$build/tests/windows/windows_child.exe" bind 14100 >/dev/null 2>&1; }
check "a second socket with SO_REUSEADDR cannot bind 127.0.0.1:14100" second_bind_fails

# 4. The second copy.
wine ./varno-imza.exe >"$session_work/second.log" 2>&1 &
second=$!
session_cleanup+=("kill $second")
check "a second copy shows the \"Error occured\" box" wait_for_window "Error occured" 60
sleep 2
shot second-copy
# OK on the box ends the second copy.
# There is no window manager: focus the box directly, then press the key.
box=$(xdotool search --onlyvisible --name "Error occured" 2>/dev/null | head -1 || true)
if [ -n "$box" ]; then
  xdotool windowfocus "$box" >/dev/null 2>&1 || true
  sleep 0.5
  xdotool key Return >/dev/null 2>&1 || true
fi
ended() { local i; for ((i = 0; i < 40; i++)); do kill -0 "$second" 2>/dev/null || return 0; sleep 0.5; done; return 1; }
check "after OK the second copy ends" ended
check "the first copy still answers" answers

cp "$session_work/card.log" "$session_output/card.log" 2>/dev/null || true
session_summary
