#!/usr/bin/env bash
# Smoke test of the whole Windows program under wine, on a virtual display, in a network namespace of
# its own (port 14100 and the loopback stay private; wine's sockets are the host's, so the Linux side
# reaches the program over 127.0.0.1:14100):
#   1. varno-imza.exe starts and its window shows (screenshot main-window.png);
#   2. OPTIONS and GET /certificate answer from the Linux side, the card being our fault PKCS#11
#      module built as a DLL and installed beside the program as akisp11.dll (the default card type)
#      with one self-signed RSA certificate;
#   3. a second copy cannot bind the port and shows the "Error occured" box (screenshot
#      second-copy.png); after OK it ends and the first copy still answers.
# Usage: smoke.sh OUTPUT_DIR [BUILD_DIR]   (BUILD_DIR: where build-program.sh linked varno-imza.exe,
#        default build/windows-program). Needs root for the namespace. Exit 0 when every check passes.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)

if [ -z "${VARNO_SMOKE_NAMESPACE:-}" ]; then
  [ $# -ge 1 ] || { echo "usage: $0 OUTPUT_DIR [BUILD_DIR]" >&2; exit 2; }
  # The X server, wine and the program; the packages go in before the network is left behind.
  missing=()
  for p in xvfb imagemagick xdotool x11-utils curl openssl; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
      -o DPkg::Lock::Timeout=600 "${missing[@]}" >&2
  fi
  mkdir -p "$1"
  output=$(cd "$1" && pwd)
  build=$(cd "${2:-$root/build/windows-program}" && pwd)
  export VARNO_SMOKE_NAMESPACE=1
  exec unshare -n bash "$0" "$output" "$build"
fi

output=$1
build=$2
cache=${VARNO_WINDOWS_CACHE:-$HOME/.cache/varno-imza-windows}
ip link set lo up

passed=0
failed=0
check() {  # check DESCRIPTION COMMAND...: one line per check
  if "${@:2}"; then
    echo "smoke: ok: $1"
    passed=$((passed + 1))
  else
    echo "smoke: FAILED: $1"
    failed=$((failed + 1))
  fi
}

exe=$build/varno-imza.exe
jar=$build/resource/hsm-service.jar
[ -f "$exe" ] && [ -f "$jar" ] || { echo "smoke: no $exe with resource/hsm-service.jar (run build-program.sh)"; exit 1; }
# The fault module as a DLL: the program's build folder makes it (the windows tier's test target).
nice -n 19 cmake --build "$build" --target fakep11 >/dev/null
dll=$build/tests/windows/fakep11.dll

# The program as a user would install it: the exe, resource/ beside it, the vendor module on the
# search path (the program's own folder comes first).
work=$(mktemp -d "${TMPDIR:-/tmp}/varno-smoke.XXXXXX")
cleanup_steps=()
cleanup() {
  local i
  for ((i = ${#cleanup_steps[@]} - 1; i >= 0; i--)); do eval "${cleanup_steps[$i]}" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
program=$work/Varno
mkdir -p "$program/resource"
cp "$exe" "$program/"
cp "$jar" "$program/resource/"
cp "$dll" "$program/akisp11.dll"

# The card: one RSA certificate and its key.
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/key.pem" -subj "/CN=Varno Smoke Test/O=Varno" \
  -days 30 -outform DER -out "$work/cert.der" 2>/dev/null
# The certificate inline, in hex: the module's relative file names do not know Windows paths.
cat >"$work/card.script" <<EOF
object certificate id=01 value=$(od -An -v -tx1 "$work/cert.der" | tr -d ' \n') label=smoke
object private-key id=01 keytype=rsa
pin 1234
EOF
windows_path() { echo "Z:${1//\//\\}"; }
export FAKEP11_SCRIPT=$(windows_path "$work/card.script") FAKEP11_LOG=$(windows_path "$work/card.log")

# The X server: a free display number of its choosing; its socket is private to this namespace.
exec 3>"$work/display"
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
cleanup_steps+=("kill $!")
for _ in $(seq 50); do [ -s "$work/display" ] && break; sleep 0.2; done
export DISPLAY=:$(head -1 "$work/display")
exec 3>&-

# A wine prefix of its own: a wine server already running for another prefix (the windows tier's)
# may live in another namespace, and wine's sockets are made by its server.
export WINEPREFIX=$cache/wine-smoke WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  wineboot --init >/dev/null 2>&1 || true
  wineserver --wait || true
fi
# There is no window manager on the virtual display: wine draws the title bars itself, so that the
# screenshots show the captions.
if [ ! -f "$WINEPREFIX/.varno-decorated" ]; then
  wine reg add 'HKCU\Software\Wine\X11 Driver' /v Decorated /d N /f >/dev/null 2>&1
  touch "$WINEPREFIX/.varno-decorated"
fi
cleanup_steps+=("wineserver -k")

shot() {  # shot NAME: the whole screen as a PNG
  import -window root "$output/$1.png"
  echo "smoke: screenshot $output/$1.png"
}
wait_for_window() {  # wait_for_window TITLE [SECONDS]
  local i
  for ((i = 0; i < ${2:-60} * 2; i++)); do
    xdotool search --onlyvisible --name "$1" >/dev/null 2>&1 && return 0
    sleep 0.5
  done
  return 1
}
answers() {  # answers: the first copy answers an OPTIONS request
  curl -s -o /dev/null -w '%{http_code}' -X OPTIONS http://127.0.0.1:14100/certificate | grep -qx 200
}

# 1. The first copy.
cd "$program"
start=$SECONDS
wine ./varno-imza.exe >"$work/first.log" 2>&1 &
first=$!
cleanup_steps+=("kill $first")
for _ in $(seq 120); do answers && break; sleep 0.5; done
check "the first copy listens on 127.0.0.1:14100 ($((SECONDS - start)) s after start)" answers
check "its window shows" wait_for_window "^Varno" 30
sleep 2  # the first paint
shot main-window

# 2. The service, from the Linux side.
curl -s -i -X OPTIONS http://127.0.0.1:14100/certificate | tr -d '\r' >"$output/options.txt" || true
check "OPTIONS answers 200 with the CORS headers" \
  grep -q '^Access-Control-Allow-Methods: GET,POST,OPTIONS' "$output/options.txt"
curl -s -i http://127.0.0.1:14100/certificate | tr -d '\r' >"$output/certificate.txt" || true
check "GET /certificate answers 200" grep -q '^HTTP/1.1 200' "$output/certificate.txt"
check "GET /certificate lists the card's certificate" grep -q '"commonName" *: *"Varno Smoke Test"' "$output/certificate.txt"
check "the card module was loaded from akisp11.dll" grep -q '^C_Initialize' "$work/card.log"
sleep 1
shot main-window-after-requests

# 3. The second copy.
wine ./varno-imza.exe >"$work/second.log" 2>&1 &
second=$!
cleanup_steps+=("kill $second")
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

cp "$work/card.log" "$output/card.log" 2>/dev/null || true
echo "smoke: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
