#!/usr/bin/env bash
# Peak resident memory of the service for large and hostile bodies: bash bench/memory/run.sh [BUILD]
# With a SoftHSM token (made here) the 200 MB SignedInfo is signed by the card; the service runs in
# a child process of its own for every case, so each figure is that case's peak alone.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
cmake --build "$build" --target bench-memory -j"$(nproc)" >/dev/null
token=$(mktemp -d)
trap 'rm -rf "$token"' EXIT
bash "$root/tests/fixtures/make-softhsm-token.sh" "$token" >/dev/null
cd "$token"
LD_LIBRARY_PATH="$token/lib" SOFTHSM2_CONF="$token/softhsm2.conf" "$build/bench-memory"
