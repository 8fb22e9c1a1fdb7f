#!/usr/bin/env bash
# The windows tier: configures the Windows build (mingw-w64, posix threads), compiles every source of
# it with warnings as errors, and runs its test program under wine, headless. Prints the program's
# result line "windows: N passed, N failed, N skipped" (skipped: what this Windows lacks, such as wine's
# 32-bit part).
# Usage: test.sh [BUILD_DIR]   (default build/windows). Needs scripts/windows/prepare.sh to have run;
# without its tools or cache the tier is skipped (exit 77).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/windows}
cache=${VARNO_WINDOWS_CACHE:-$HOME/.cache/varno-imza-windows}
prefix=$cache/prefix
# Once build-program.sh has made every library of the whole program, its prefix serves the tier too:
# the tier and the program then share one build folder, and every source compiles once.
if [ -f "$cache/program/stamps/wx" ] && [ -f "$cache/program/stamps/poco" ] && [ -f "$cache/program/stamps/openssl" ] &&
  [ -f "$cache/program/stamps/libpng" ] && [ -f "$cache/program/lib/libpsl.a" ]; then
  prefix=$cache/program
fi

skip() {
  echo "windows: skipped: $* (run scripts/windows/prepare.sh)"
  exit 77
}
command -v x86_64-w64-mingw32-g++-posix >/dev/null || skip "no mingw-w64 cross compiler"
command -v wine >/dev/null || skip "no wine"
[ -f "$prefix/lib/libPocoFoundation.a" ] && [ -f "$prefix/lib/libpsl.a" ] || skip "no cross-built libraries in $cache"

mkdir -p "$build"
log=$build/windows-build.log
launchers=()
if command -v ccache >/dev/null; then
  launchers=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
start=$SECONDS
if ! { cmake -S "$root" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-posix.cmake" \
         -DCMAKE_BUILD_TYPE=Release -DVARNO_WINDOWS_PREFIX="$prefix" "${launchers[@]}" &&
       nice -n 19 cmake --build "$build" -j"${VARNO_WINDOWS_JOBS:-2}"; } >"$log" 2>&1; then
  grep -E 'error|Error' "$log" | head -40 || true
  tail -20 "$log"
  echo "windows: the Windows build failed (log: $log)"
  exit 1
fi
echo "windows: every source of the Windows build compiled in $((SECONDS - start)) s"

# A wine prefix of our own, made once (about 15 s) and kept with the cache. No display: console only;
# no Mono or Gecko installers.
export WINEPREFIX=$cache/wine WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  start=$SECONDS
  wineboot --init >/dev/null 2>&1 || true
  wineserver --wait || true
  echo "windows: wine prefix made in $((SECONDS - start)) s"
fi

# For the card host's dependency cases, what an administrator's installs would leave: the stand-in
# varnosys.dll in System32, and C:\varno-admin-only, a folder with both stand-in DLLs that only an
# administrator could change (owned by another Unix user, which wine shows as another account with
# read access alone for this one), also reachable as the share \\varno-share\deps and as V:, which wine
# reports as a network drive. Made anew from this build's DLLs; without root those cases are skipped.
cp "$build/tests/windows/system/varnosys.dll" "$WINEPREFIX/drive_c/windows/system32/"
admin_only=$WINEPREFIX/drive_c/varno-admin-only
rm -rf "$admin_only" 2>/dev/null || true
if [ "$(id -u)" = 0 ]; then
  mkdir -p "$admin_only" "$WINEPREFIX/dosdevices/unc/varno-share"
  cp "$build/tests/windows/vendor/varnodep.dll" "$build/tests/windows/system/varnosys.dll" "$admin_only/"
  chmod 755 "$admin_only" && chmod 644 "$admin_only"/*.dll && chown -R nobody "$admin_only"
  ln -sfn ../../../drive_c/varno-admin-only "$WINEPREFIX/dosdevices/unc/varno-share/deps"
  ln -sfn ../drive_c/varno-admin-only "$WINEPREFIX/dosdevices/v:"
  if ! grep -q '^"v:"="network"' "$WINEPREFIX/system.reg"; then
    wine reg add 'HKLM\Software\Wine\Drives' /v v: /d network /f >/dev/null 2>&1 || true
    # Wine's mount manager reads the drive types as it starts: the next server starts it anew.
    wineserver --wait || true
  fi
fi

cd "$build/tests/windows"
set +e
# Windows programs end their lines with CR LF.
wine ./windows_tests.exe 2>&1 | tr -d '\r'
status=${PIPESTATUS[0]}
set -e
exit "$status"
