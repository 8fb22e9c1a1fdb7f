#!/usr/bin/env bash
# Every row of the performance table beside its anchor, in one run (a few minutes on two cores):
#   bash bench/compare/run.sh [BUILD] [--before-jar JAR]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
shift || true
cmake --build "$build" --target bench-compare hsm-service-jar -j"$(nproc)" >/dev/null
token=$(mktemp -d)
trap 'rm -rf "$token"' EXIT
bash "$root/tests/fixtures/make-softhsm-token.sh" "$token" >/dev/null
PYTHONDONTWRITEBYTECODE=1 python3 "$root/bench/compare/compare.py" "$build" "$token" "$@"
