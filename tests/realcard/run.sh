#!/usr/bin/env bash
# Usage: run.sh SCENARIO.py AGENT CARDS_FOLDER
# Runs a real-card scenario in a private network namespace with lo up (vpcd's port and 14100 are its
# own, whatever else runs on the machine) on a private virtual display. Exits 77 (skipped) when not
# root or a part of the stack is missing.
set -u
if [ "$(id -u)" -ne 0 ]; then
  echo "SKIP: the real-card tier needs root for its namespaces"
  exit 77
fi
for tool in unshare ip pcscd python3; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "SKIP: $tool is not installed"
    exit 77
  fi
done
here=$(cd "$(dirname "$0")" && pwd)
export PYTHONDONTWRITEBYTECODE=1
exec unshare -n sh -c 'ip link set lo up && exec "$@"' sh \
  bash "$here/../gui/run-with-display.sh" python3 "$@"
