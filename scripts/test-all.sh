#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test tier headless: the release build with all
# tiers, the unit and integration tiers again under AddressSanitizer and UBSan, and the whole Windows
# program (varno-imza.exe and its installer) with the windows tier, the smoke test and the installer
# check under wine. Prints each stage's time.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

stage_start=$SECONDS
stage() {  # stage NAME: ends the previous stage with its time, starts the next
  echo "== $1 (previous stage: $((SECONDS - stage_start)) s, total: $SECONDS s) =="
  stage_start=$SECONDS
}

stage "install"
bash scripts/install-deps.sh
# The Windows libraries and headers, cross-built once into a cache that later runs reuse.
bash scripts/windows/prepare.sh >/dev/null

# The whole Windows program. From an empty cache its libraries take most of an hour of CPU, so they
# build in the background at the lowest priority (build-program.sh runs its long steps under nice 19)
# and take the CPU the Linux builds and tiers leave idle. With the cache they are skipped and only
# the program is compiled. The windows tier then uses the same build folder.
mkdir -p build
windows_build=$root/build/windows
windows_log=$root/build/windows-program.log
bash scripts/windows/build-program.sh "$windows_build" >"$windows_log" 2>&1 &
windows_job=$!

stage "release and sanitizer builds"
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
stage "sanitizer build: unit and integration tiers"
ctest --test-dir build-sanitize -L '^(unit|card|service|signing)$' --output-on-failure -j"$jobs" || status=$?
stage "release build: all tiers but windows (the real-card tier among them)"
# The windows tier runs below, in the Windows program's build folder, once that is built.
ctest --test-dir build -LE windows --output-on-failure -j"$jobs" || status=$?

stage "Windows program (waiting for build-program.sh)"
if wait "$windows_job"; then
  # The job ran in the background; the time of each of its steps is in its log.
  grep -h 'built in' "$windows_log" || true
  stage "windows tier"
  ctest --test-dir build -L windows --output-on-failure || status=$?
  stage "installer"
  cmake --build "$windows_build" --target msi
  ls -l "$windows_build"/varno-imza-*-x64.msi
  # Screenshots and answers of both checks: build/windows/checks.
  stage "smoke test"
  bash scripts/windows/smoke.sh "$windows_build/checks" "$windows_build" || status=$?
  stage "installer check"
  bash scripts/windows/msi-check.sh "$windows_build/checks" "$windows_build" || status=$?
else
  tail -40 "$windows_log"
  echo "the Windows program did not build (log: $windows_log)"
  status=1
fi
stage "done"
exit $status
