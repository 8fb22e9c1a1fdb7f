#!/usr/bin/env bash
# Builds and runs the card host benchmark against a fresh SoftHSM token: bash bench/cardhost/run.sh [BUILD]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
cmake --build "$build" --target bench-cardhost varno-imza-card-host -j"$(nproc)" >/dev/null
token=$(mktemp -d)
trap 'rm -rf "$token"' EXIT
bash "$root/tests/fixtures/make-softhsm-token.sh" "$token" >/dev/null
LD_LIBRARY_PATH="$token/lib" SOFTHSM2_CONF="$token/softhsm2.conf" "$build/bench-cardhost" "$token/pin"
