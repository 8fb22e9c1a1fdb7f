#!/usr/bin/env bash
# Runs the whole-agent scenario on a private virtual display inside a private D-Bus session.
# Usage: run.sh AGENT LIFECYCLE_TEST ARTIFACT_FOLDER. Exits 77 (skipped) when a tool is missing.
set -u
for tool in xvfb-run Xvfb xauth dbus-run-session dbus-monitor dbus-send dunst trayer xdotool xwininfo import python3; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "SKIP: $tool is not installed"
    exit 77
  fi
done
here=$(cd "$(dirname "$0")" && pwd)
exec dbus-run-session -- xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" \
  python3 "$here/agent_test.py" --agent "$1" --lifecycle-test "$2" --artifacts "$3"
