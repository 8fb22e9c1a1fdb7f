#!/usr/bin/env bash
# Runs a browser scenario; the agent it starts needs a display, a private virtual one here.
# Usage: run.sh SCRIPT.js ARGUMENTS... Exits 77 (skipped) when a tool is missing.
set -u
here=$(cd "$(dirname "$0")" && pwd)
for tool in xvfb-run Xvfb xauth dbus-run-session node xmlsec1 pdfsig unzip python3 xdotool xwininfo xprop; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "SKIP: $tool is not installed"
    exit 77
  fi
done
if [ ! -x /usr/lib/chromium/chromium ] && [ ! -x /usr/bin/chromium ]; then
  echo "SKIP: chromium is not installed"
  exit 77
fi
if [ ! -d "$here/node_modules/playwright-core" ]; then
  echo "SKIP: playwright-core is not installed (scripts/install-deps.sh installs it)"
  exit 77
fi
script=$1
shift
# A session bus of its own: the agent's desktop calls (opening a certificate) announce themselves on it,
# and without one they would start a bus that outlives the test.
exec dbus-run-session -- xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" node "$here/$script" "$@"
