#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test tier headless: first the release build
# with all tiers (the windows tier among them), then the unit and integration tiers again under
# AddressSanitizer and UBSan.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash scripts/install-deps.sh
# The windows tier's libraries and headers, cross-built once into a cache that later runs reuse.
bash scripts/windows/prepare.sh >/dev/null

jobs=$(nproc)
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j"$jobs"

cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=Debug -DVARNO_SANITIZE=ON >/dev/null
cmake --build build-sanitize -j"$jobs"

# Leaks fail the run, except the third-party ones named (with the reason) in the suppression file.
# Full stacks, so that a suppression can name the library a leak comes from.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:fast_unwind_on_malloc=0
export LSAN_OPTIONS=suppressions=$root/tests/sanitizer/lsan.supp:print_suppressions=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

status=0
echo "== sanitizer build: unit and integration tiers =="
ctest --test-dir build-sanitize -L '^(unit|card|service|signing)$' --output-on-failure -j"$jobs" || status=$?
echo "== release build: all tiers =="
ctest --test-dir build --output-on-failure -j"$jobs" || status=$?
cd "$root"
exit $status
