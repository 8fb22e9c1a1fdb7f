# Sourced by the Windows checks that run the whole program under wine (smoke.sh, msi-check.sh): a
# network namespace of their own (port 14100 and the loopback stay private; wine's sockets are the
# host's, so the Linux side reaches the program over 127.0.0.1:14100), a virtual display, a wine
# prefix of their own, and the check/screenshot/wait helpers. Needs root (the namespace).

# session_enter SCRIPT ARGS...: installs the X tools, then runs SCRIPT again inside a new network
# namespace with VARNO_SESSION_NAMESPACE set; returns only when already inside, with the work folder
# made (removed at the end, after the cleanup steps, which run last added first).
session_enter() {
  if [ -n "${VARNO_SESSION_NAMESPACE:-}" ]; then
    ip link set lo up
    session_work=$(mktemp -d "${TMPDIR:-/tmp}/varno-$session_name.XXXXXX")
    trap session_finish EXIT
    return 0
  fi
  local missing=() p
  for p in xvfb imagemagick xdotool x11-utils curl openssl; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
      -o DPkg::Lock::Timeout=600 "${missing[@]}" >&2
  fi
  export VARNO_SESSION_NAMESPACE=1
  exec unshare -n bash "$@"
}

session_passed=0
session_failed=0
check() {  # check DESCRIPTION COMMAND...: one line per check
  if "${@:2}"; then
    echo "$session_name: ok: $1"
    session_passed=$((session_passed + 1))
  else
    echo "$session_name: FAILED: $1"
    session_failed=$((session_failed + 1))
  fi
}

session_cleanup=()
session_finish() {
  local i
  for ((i = ${#session_cleanup[@]} - 1; i >= 0; i--)); do eval "${session_cleanup[$i]}" 2>/dev/null || true; done
  rm -rf "$session_work"
}

# The X server: a free display number of its choosing; its socket is private to this namespace.
session_display() {
  exec 3>"$session_work/display"
  Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp >"$session_work/xvfb.log" 2>&1 &
  session_cleanup+=("kill $!")
  local i
  for i in $(seq 50); do [ -s "$session_work/display" ] && break; sleep 0.2; done
  export DISPLAY=:$(head -1 "$session_work/display")
  exec 3>&-
}

# session_wine_prefix FOLDER: a wine prefix made once and kept with the cache. A wine server already
# running for another prefix may live in another namespace, and wine's sockets are made by its server.
session_wine_prefix() {
  # winemenubuilder would copy Start-menu shortcuts into the Linux desktop's menus (and remember them).
  export WINEPREFIX=$1 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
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
  session_cleanup+=("wineserver -k")
}

windows_path() { echo "Z:${1//\//\\}"; }

# The card: one self-signed RSA certificate and its key, in the fault module's script, with its call
# log; FAKEP11_SCRIPT and FAKEP11_LOG point the module at them.
session_card() {
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$session_work/key.pem" \
    -subj "/CN=Varno Smoke Test/O=Varno" -days 30 -outform DER -out "$session_work/cert.der" 2>/dev/null
  # The certificate inline, in hex: the module's relative file names do not know Windows paths.
  cat >"$session_work/card.script" <<CARD
object certificate id=01 value=$(od -An -v -tx1 "$session_work/cert.der" | tr -d ' \n') label=smoke
object private-key id=01 keytype=rsa
pin 1234
CARD
  export FAKEP11_SCRIPT=$(windows_path "$session_work/card.script")
  export FAKEP11_LOG=$(windows_path "$session_work/card.log")
}

shot() {  # shot NAME: the whole screen as a PNG in $session_output
  import -window root "$session_output/$1.png"
  echo "$session_name: screenshot $session_output/$1.png"
}
wait_for_window() {  # wait_for_window TITLE [SECONDS]
  local i
  for ((i = 0; i < ${2:-60} * 2; i++)); do
    xdotool search --onlyvisible --name "$1" >/dev/null 2>&1 && return 0
    sleep 0.5
  done
  return 1
}
answers() {  # answers: the agent answers an OPTIONS request
  curl -s -o /dev/null -w '%{http_code}' -X OPTIONS http://127.0.0.1:14100/certificate | grep -qx 200
}
wait_until_answers() {  # wait_until_answers [SECONDS]
  local i
  for ((i = 0; i < ${1:-60} * 2; i++)); do answers && return 0; sleep 0.5; done
  return 1
}
session_summary() {
  echo "$session_name: $session_passed passed, $session_failed failed"
  [ "$session_failed" -eq 0 ]
}
