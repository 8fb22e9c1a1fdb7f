#!/usr/bin/env bash
# OPTIONS throughput with and without the window, and the GUI thread's time per log row, on a
# private virtual display: bash bench/window/run.sh [BUILD] [SECONDS] [CONNECTIONS] [ROUNDS]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
cmake --build "$build" --target bench-window -j"$(nproc)" >/dev/null
bash "$root/tests/gui/run-with-display.sh" "$build/bench/window/bench-window" "${2:-5}" "${3:-4}" "${4:-2}"
