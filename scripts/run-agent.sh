#!/usr/bin/env bash
# Installs what is missing, builds the agent (not the tests) and starts it on the current display.
# Without a vendor PKCS#11 module for the default card type it first prepares a demo SoftHSM2 token.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
# Only what runs: the agent, its card host and the Java helper. The test programs are the test
# command's (scripts/test-all.sh builds everything).
cmake --build build -j"$(nproc)" --target varno-imza varno-imza-card-host hsm-service-jar

# demo-token.sh prints `export` lines only when it set up the demo token.
eval "$(bash scripts/demo-token.sh)"

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No display: set DISPLAY (or run under xvfb-run) to start the agent." >&2
  exit 1
fi
exec ./build/varno-imza
