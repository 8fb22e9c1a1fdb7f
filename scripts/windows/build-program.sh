#!/usr/bin/env bash
# Builds the whole Windows program: cross-builds the libraries the agent links from Debian's source
# packages into the cache that scripts/windows/prepare.sh made (prefix <cache>/program), then links varno-imza.exe through the
# project's CMake Windows build, with resource/hsm-service.jar beside it.
#   - OpenSSL (libcrypto, libssl; static, no apps, no tests);
#   - POCO Net, Util, JSON, XML (its own bundled expat), Zip and Crypto (static, against that OpenSSL);
#   - libpng from the libpng1.6 source package (static, against Debian's mingw zlib);
#   - wxMSW 3.2 (static: base and core, PNG through that libpng; no jpeg, tiff, expat or XML);
#   - libpsl, which prepare.sh builds (seconds), copied from its prefix.
# Every library is built once: a stamp in the prefix marks it done, and later runs skip it.
# Usage: build-program.sh [BUILD_DIR]   (default build/windows-program; needs root the first time,
#        for prepare.sh's packages). Long steps run under nice; VARNO_WINDOWS_JOBS sets -j (2).
# Prints the path of varno-imza.exe as its last line. Each step's log is in <cache>/logs/.
set -euo pipefail

# One function, read whole before it runs: editing the script during a long build cannot change it.
main() {
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/windows-program}
cache=${VARNO_WINDOWS_CACHE:-$HOME/.cache/varno-imza-windows}
jobs=${VARNO_WINDOWS_JOBS:-2}
export VARNO_WINDOWS_CACHE=$cache

note() { echo "windows-program: $*" >&2; }

# The packages, sources, headers and POCO Foundation.
headers=$(bash "$root/scripts/windows/prepare.sh" | tail -1)
toolchain=$root/cmake/mingw-w64-posix.cmake
host=x86_64-w64-mingw32
# The program's libraries go into a prefix of their own, complete only once every step is stamped:
# until then the windows tier compiles against prepare.sh's prefix (headers and POCO Foundation), and
# from then on against this one (scripts/windows/test.sh), so that the tier and the program can share
# a build folder. This one starts with the case links and wxMSW's headers from prepare.sh's prefix;
# the libraries' installs add the rest.
prefix=$cache/program
mkdir -p "$cache/logs" "$cache/build" "$prefix/stamps" "$prefix/lib" "$prefix/include"
[ -d "$prefix/include/case" ] || cp -a "$headers/include/case" "$prefix/include/"
[ -d "$prefix/include/wx-msw" ] || cp -a "$headers/include/wx-msw" "$prefix/include/"
# Copied on every run, with its times: a list rebuilt by prepare.sh reaches the program, an unchanged
# one relinks nothing.
cp -p "$headers/include/libpsl.h" "$prefix/include/"
cp -p "$headers/lib/libpsl.a" "$prefix/lib/"

launcher=()
command -v ccache >/dev/null && launcher=(ccache)
cmake_launchers=()
if [ ${#launcher[@]} -gt 0 ]; then
  cmake_launchers=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

# step NAME: runs build_NAME once, logging to <cache>/logs/NAME.log, and stamps it done.
step() {
  local name=$1 start=$SECONDS
  if [ -f "$prefix/stamps/$name" ]; then
    return 0
  fi
  note "building $name (log: $cache/logs/$name.log)"
  # As a job of its own, so that set -e holds inside it (it would not in a condition).
  "build_$name" >"$cache/logs/$name.log" 2>&1 &
  if ! wait $!; then
    tail -40 "$cache/logs/$name.log" >&2
    note "$name failed"
    exit 1
  fi
  [ "$name" = program ] || touch "$prefix/stamps/$name"
  note "$name built in $((SECONDS - start)) s"
}

# The folder of a source package that prepare.sh unpacked.
source_of() {
  find "$cache/src/$1" -mindepth 1 -maxdepth 1 -type d | head -1
}

# --- OpenSSL ---------------------------------------------------------------------------------------
build_openssl() {
  local src dir=$cache/build/openssl-lib
  src=$(source_of openssl)
  rm -rf "$dir" && cp -r "$src" "$dir"
  cd "$dir"
  # The agent reads certificates and checks signatures (through POCO Crypto and directly): -O1 is
  # plenty, and the parts nothing here uses stay out, which saves a third of the compile time.
  ./Configure mingw64 no-shared no-tests no-module no-dso no-engine no-cms no-ts no-ocsp no-cmp \
    no-ct no-srp no-comp no-ssl3 no-dtls no-srtp no-camellia no-aria no-seed no-sm2 no-sm3 \
    no-sm4 no-idea no-mdc2 no-whirlpool no-rc5 no-gost --prefix="$prefix" --libdir=lib \
    CC="${launcher[*]} $host-gcc-posix" AR=$host-ar RANLIB=$host-ranlib RC=$host-windres \
    CFLAGS="-O1" 2>&1
  # The folders compiled in (openssl.cnf, which is read at start, and provider and engine DLLs):
  # the build machine's prefix would become a folder on the user's current drive that anyone may
  # create, so they are the standard admin-only folder instead (Configure would prefix a Windows
  # path with the prefix, so they are given to make). With no-dso nothing is loaded from them anyway.
  local ssldir="C:/Program Files/Common Files/SSL"
  local folders=(OPENSSLDIR="$ssldir" ENGINESDIR="$ssldir/engines-3" MODULESDIR="$ssldir/ossl-modules")
  nice -n 19 make -j"$jobs" "${folders[@]}" build_libs
  nice -n 19 make "${folders[@]}" install_dev
}

# --- POCO ------------------------------------------------------------------------------------------
# The same configuration as prepare.sh's Foundation build (the same flags, so Foundation's objects in
# the same build folder are reused), with the agent's other components on; installed into the
# program's prefix, Foundation included.
build_poco() {
  # FindOpenSSL takes MinGW's libraries from LIB_EAY and SSL_EAY; both are given, as the toolchain
  # keeps it from searching outside the mingw tree.
  local src
  src=$(source_of poco)
  # mingw's wincrypt.h, which iphlpapi.h brings in, defines TIMESTAMP_REQUEST as a macro, a name of
  # POCO's ICMP message types: undefined where POCO declares them (nothing here uses that macro).
  local icmp=$src/Net/include/Poco/Net/ICMPv4PacketImpl.h
  grep -q 'undef TIMESTAMP_REQUEST' "$icmp" ||
    sed -i 's|^#include <cstddef>$|&\n#ifdef TIMESTAMP_REQUEST\n#undef TIMESTAMP_REQUEST\n#endif|' "$icmp"
  cmake -S "$src" -B "$cache/build/poco" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O1 -DNDEBUG" -DCMAKE_C_FLAGS_RELEASE="-O1 -DNDEBUG" \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF \
    -DCMAKE_C_FLAGS="-isystem $headers/include/case" -DCMAKE_CXX_FLAGS="-isystem $headers/include/case" \
    -DCMAKE_MC_COMPILER="$(command -v $host-windmc)" -DPOCO_UNBUNDLED=OFF \
    -DOPENSSL_INCLUDE_DIR="$prefix/include" -DOPENSSL_CRYPTO_LIBRARY="$prefix/lib/libcrypto.a" \
    -DOPENSSL_SSL_LIBRARY="$prefix/lib/libssl.a" -DOPENSSL_USE_STATIC_LIBS=ON \
    -DLIB_EAY="$prefix/lib/libcrypto.a" -DSSL_EAY="$prefix/lib/libssl.a" \
    -DENABLE_FOUNDATION=ON -DENABLE_XML=ON -DENABLE_JSON=ON -DENABLE_NET=ON -DENABLE_UTIL=ON \
    -DENABLE_ZIP=ON -DENABLE_CRYPTO=ON -DENABLE_NETSSL=OFF -DENABLE_NETSSL_WIN=OFF \
    -DENABLE_DATA=OFF -DENABLE_DATA_SQLITE=OFF -DENABLE_DATA_MYSQL=OFF -DENABLE_DATA_POSTGRESQL=OFF \
    -DENABLE_DATA_ODBC=OFF -DENABLE_MONGODB=OFF -DENABLE_REDIS=OFF -DENABLE_PDF=OFF \
    -DENABLE_SEVENZIP=OFF -DENABLE_APACHECONNECTOR=OFF -DENABLE_CPPPARSER=OFF -DENABLE_ENCODINGS=OFF \
    -DENABLE_PAGECOMPILER=OFF -DENABLE_PAGECOMPILER_FILE2PAGE=OFF -DENABLE_JWT=OFF \
    -DENABLE_ACTIVERECORD=OFF -DENABLE_ACTIVERECORD_COMPILER=OFF -DENABLE_PROMETHEUS=OFF \
    -DENABLE_TESTS=OFF "${cmake_launchers[@]}"
  nice -n 19 cmake --build "$cache/build/poco" -j"$jobs"
  cmake --install "$cache/build/poco"
}

# --- libpng --------------------------------------------------------------------------------------
build_libpng() {
  local src
  src=$(source_of libpng1.6)
  cmake -S "$src" -B "$cache/build/libpng" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DPNG_SHARED=OFF -DPNG_STATIC=ON \
    -DPNG_EXECUTABLES=OFF -DPNG_TESTS=OFF -DSKIP_INSTALL_PROGRAMS=ON -DSKIP_INSTALL_FILES=ON \
    "${cmake_launchers[@]}"
  nice -n 19 cmake --build "$cache/build/libpng" -j"$jobs"
  cmake --install "$cache/build/libpng"
}

# --- wxMSW -----------------------------------------------------------------------------------------
# Only the base and core libraries (the window, list control, dialogs, taskbar icon, notifications and
# PNG images are all in core). Debian's source lacks the bundled jpeg, tiff, zlib, png and expat:
# zlib is mingw's, png the one built above, and jpeg, tiff and XML (expat) are off, as nothing uses them.
build_wx() {
  local src dir=$cache/build/wx
  src=$(source_of wxwidgets3.2)
  cmake -S "$src" -B "$dir" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O1 -DNDEBUG" -DCMAKE_C_FLAGS_RELEASE="-O1 -DNDEBUG" \
    -DwxBUILD_SHARED=OFF -DwxBUILD_TOOLKIT=msw -DwxBUILD_MONOLITHIC=OFF -DwxBUILD_SAMPLES=OFF \
    -DwxBUILD_TESTS=OFF -DwxBUILD_DEMOS=OFF -DwxBUILD_INSTALL=OFF \
    -DwxUSE_ZLIB=sys -DwxUSE_LIBPNG=sys -DPNG_LIBRARY="$(ls "$prefix"/lib/libpng16*.a | head -1)" \
    -DPNG_PNG_INCLUDE_DIR="$prefix/include" -DwxUSE_LIBJPEG=OFF -DwxUSE_LIBTIFF=OFF \
    -DwxUSE_EXPAT=OFF -DwxUSE_XML=OFF -DwxUSE_XRC=OFF -DwxUSE_REGEX=OFF -DwxUSE_LIBLZMA=OFF \
    -DwxUSE_WEBVIEW=OFF -DwxUSE_MEDIACTRL=OFF -DwxUSE_STC=OFF -DwxUSE_RICHTEXT=OFF -DwxUSE_HTML=OFF \
    -DwxUSE_AUI=OFF -DwxUSE_PROPGRID=OFF -DwxUSE_RIBBON=OFF -DwxUSE_OPENGL=OFF -DwxUSE_WXHTML_HELP=OFF \
    "${cmake_launchers[@]}"
  nice -n 19 cmake --build "$dir" -j"$jobs" --target wxbase wxcore
  # The libraries under the names the project's CMake expects, and the setup.h they were built with
  # (it replaces prepare.sh's default one, so every source sees the same settings as the library).
  local lib
  lib=$(dirname "$(find "$dir/lib" -name 'libwxbase32u*.a' | head -1)")
  cp "$lib/libwxbase32u.a" "$prefix/lib/libwxbase32u.a"
  cp "$(find "$lib" -name 'libwxmsw32u_core*.a' | head -1)" "$prefix/lib/libwxmsw32u_core.a"
  # Its own time kept, so that copying it again does not make the program build recompile.
  cp -p "$lib/mswu/wx/setup.h" "$prefix/include/wx-msw/wx/setup.h"
}

# --- the program -----------------------------------------------------------------------------------
# The project's own Windows build: with every library in the prefix, VARNO_WINDOWS_PROGRAM is on and
# it links varno-imza.exe and builds resource/hsm-service.jar beside it. Not stamped: it is the
# project's incremental build, redone on every run.
build_program() {
  cmake -S "$root" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DVARNO_WINDOWS_PREFIX="$prefix" "${cmake_launchers[@]}"
  nice -n 19 cmake --build "$build" -j"$jobs" --target varno-imza hsm-service-jar
}

# VARNO_WINDOWS_STEPS picks steps (for example "wx" alone); the default is all of them, in order.
for name in ${VARNO_WINDOWS_STEPS:-openssl poco libpng wx program}; do
  step "$name"
done
if [[ " ${VARNO_WINDOWS_STEPS:-program} " == *" program "* ]]; then
  [ -f "$build/varno-imza.exe" ] && [ -f "$build/resource/hsm-service.jar" ] || {
    note "the build ended without varno-imza.exe and resource/hsm-service.jar in $build"
    exit 1
  }
  echo "$build/varno-imza.exe"
fi
}

# On the line of the call: bash reads a script as it runs, and one edited meanwhile must not go on.
main "$@"; exit
