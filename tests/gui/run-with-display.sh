#!/usr/bin/env bash
# Runs a command on a private virtual display inside a private D-Bus session, so that GUI tests
# never touch the user's desktop. Exits 77 (skipped) when the tools for that are missing.
set -u
for tool in xvfb-run Xvfb xauth dbus-run-session; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "SKIP: $tool is not installed"
    exit 77
  fi
done
# No accessibility bus for the test programs.
export NO_AT_BRIDGE=1
# The bus inside the display, so that a notification service it starts can show on it.
exec xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" dbus-run-session -- "$@"
