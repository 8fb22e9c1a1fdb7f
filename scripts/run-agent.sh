#!/usr/bin/env bash
# Installs what is missing, builds the agent and starts it on the current display. Without a vendor
# PKCS#11 module for the default card type it first prepares a demo SoftHSM2 token.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j"$(nproc)"

# demo-token.sh prints `export` lines only when it set up the demo token.
eval "$(bash scripts/demo-token.sh)"

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No display: set DISPLAY (or run under xvfb-run) to start the agent." >&2
  exit 1
fi
exec ./build/varno-imza
