#!/usr/bin/env bash
# Prepares what the Windows build needs on this Debian machine, into a cache folder that later runs
# (and CI on the same machine) reuse:
#   - the mingw-w64 cross compiler (posix threads), windres, wine, mingw zlib (Debian packages);
#   - the source packages of POCO, OpenSSL, wxWidgets and libpng, fetched through a deb-src entry for the same
#     Debian repositories that apt already uses;
#   - headers: POCO's (installed by its cross-build), OpenSSL's generated for mingw64, wxMSW's with
#     its setup.h;
#   - POCO Foundation cross-built as a static library (what the Windows test program links);
#   - libpsl, static, with the Public Suffix List of Debian's publicsuffix package built in.
# Usage: prepare.sh            (the cache is $VARNO_WINDOWS_CACHE, default ~/.cache/varno-imza-windows)
# It prints the cache folder's prefix (include/, lib/) as its last line.
set -euo pipefail

cache=${VARNO_WINDOWS_CACHE:-$HOME/.cache/varno-imza-windows}
jobs=${VARNO_WINDOWS_JOBS:-2}
mkdir -p "$cache"/src "$cache"/prefix/include "$cache"/prefix/lib
prefix=$cache/prefix
log=$cache/prepare.log
: >"$log"

note() { echo "windows-prepare: $*" >&2; }
# Long builds yield to everything else on the machine.
quietly() { nice -n 19 "$@" >>"$log" 2>&1 || { tail -40 "$log" >&2; return 1; }; }

# --- Debian packages -----------------------------------------------------------------------------
packages=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
  mingw-w64-tools libz-mingw-w64-dev wine wine64 dpkg-dev ccache g++-mingw-w64-i686-posix wixl msitools
  publicsuffix python3)
# wine's 32-bit part runs the 32-bit card host, where the kernel runs 32-bit programs (on one that
# cannot it would stop wine from starting anything).
if bash "$(dirname "$0")/runs-i386.sh"; then
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    note "adding the i386 architecture (wine32)"
    dpkg --add-architecture i386
    apt-get update -qq
  fi
  packages+=(wine32:i386)
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  note "installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends -o DPkg::Lock::Timeout=600 "${missing[@]}" >>"$log"
fi

# --- Source packages -----------------------------------------------------------------------------
# A deb-src entry mirroring every deb entry apt already has, so sources come from the same place.
src_list=/etc/apt/sources.list.d/varno-imza-deb-src.sources
if [ ! -f "$src_list" ] && ! grep -rqs '^deb-src\|^Types:.*deb-src' /etc/apt/sources.list /etc/apt/sources.list.d/; then
  note "adding deb-src entries"
  {
    for f in /etc/apt/sources.list.d/*.sources; do
      [ -f "$f" ] && awk 'BEGIN{RS=""; ORS="\n\n"} /(^|\n)Types:[^\n]*deb([ \n]|$)/ {
          sub(/Types:[^\n]*/, "Types: deb-src"); print }' "$f"
    done
  } >"$src_list.tmp"
  if [ -f /etc/apt/sources.list ]; then
    sed -n 's/^deb \(.*\)$/deb-src \1/p' /etc/apt/sources.list >/etc/apt/sources.list.d/varno-imza-deb-src.list
  fi
  mv "$src_list.tmp" "$src_list"
  apt-get update -qq
fi

# Unpacks the source package once; prints its folder.
fetch_source() {
  local package=$1 folder
  # A first run has no folder yet: find's failure must not end the script (errexit, pipefail).
  folder=$({ find "$cache/src/$package" -mindepth 1 -maxdepth 1 -type d 2>/dev/null || true; } | head -1)
  if [ -z "$folder" ]; then
    note "fetching the $package source package"
    # The newest version first; a mirror may lack the files of one version (then take the next).
    local version
    for version in $(apt-cache showsrc "$package" | sed -n 's/^Version: //p' | sort -rV); do
      rm -rf "$cache/src/$package" && mkdir -p "$cache/src/$package"
      if (cd "$cache/src/$package" && apt-get source -qq "$package=$version" >>"$log" 2>&1); then
        break
      fi
    done
    folder=$(find "$cache/src/$package" -mindepth 1 -maxdepth 1 -type d | head -1)
    [ -n "$folder" ] || { note "cannot fetch the $package source package"; return 1; }
  fi
  echo "$folder"
}

poco_src=$(fetch_source poco)
openssl_src=$(fetch_source openssl)
wx_src=$(fetch_source wxwidgets3.2)
# libpng for wxMSW (Debian's wxWidgets source has its bundled copy removed); only the whole-program
# build (build-program.sh) compiles it.
fetch_source libpng1.6 >/dev/null
psl_src=$(fetch_source libpsl)

toolchain=$(cd "$(dirname "$0")/../../cmake" && pwd)/mingw-w64-posix.cmake

# --- POCO: headers and Foundation ----------------------------------------------------------------
# POCO includes two system headers with capitals; mingw's are lower-case.
mkdir -p "$prefix/include/case"
ln -sf /usr/x86_64-w64-mingw32/include/winsock2.h "$prefix/include/case/Winsock2.h"
ln -sf /usr/x86_64-w64-mingw32/include/iphlpapi.h "$prefix/include/case/Iphlpapi.h"
# The headers of every library the agent uses, for compiling every source; the Foundation library
# itself is built below; the others are for the whole program (docs/building-and-testing.md, "Building for Windows").
if [ ! -f "$prefix/include/Poco/.complete" ]; then
  mkdir -p "$prefix/include/Poco"
  for component in Foundation Net JSON Util XML Zip Crypto; do
    cp -r "$poco_src/$component/include/Poco/." "$prefix/include/Poco/"
  done
  touch "$prefix/include/Poco/.complete"
fi
if [ ! -f "$prefix/lib/libPocoFoundation.a" ]; then
  note "cross-building POCO Foundation (about 10 minutes on an idle machine)"
  start=$SECONDS
  rm -rf "$cache/build/poco"
  quietly cmake -S "$poco_src" -B "$cache/build/poco" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O1 -DNDEBUG" -DCMAKE_C_FLAGS_RELEASE="-O1 -DNDEBUG" \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF \
    -DCMAKE_C_FLAGS="-isystem $prefix/include/case" -DCMAKE_CXX_FLAGS="-isystem $prefix/include/case" \
    -DCMAKE_MC_COMPILER="$(command -v x86_64-w64-mingw32-windmc)" -DPOCO_UNBUNDLED=OFF \
    -DENABLE_FOUNDATION=ON -DENABLE_XML=OFF -DENABLE_JSON=OFF -DENABLE_NET=OFF -DENABLE_UTIL=OFF \
    -DENABLE_ZIP=OFF -DENABLE_CRYPTO=OFF -DENABLE_NETSSL=OFF -DENABLE_NETSSL_WIN=OFF \
    -DENABLE_DATA=OFF -DENABLE_DATA_SQLITE=OFF -DENABLE_DATA_MYSQL=OFF -DENABLE_DATA_POSTGRESQL=OFF \
    -DENABLE_DATA_ODBC=OFF -DENABLE_MONGODB=OFF -DENABLE_REDIS=OFF -DENABLE_PDF=OFF \
    -DENABLE_SEVENZIP=OFF -DENABLE_APACHECONNECTOR=OFF -DENABLE_CPPPARSER=OFF -DENABLE_ENCODINGS=OFF \
    -DENABLE_PAGECOMPILER=OFF -DENABLE_PAGECOMPILER_FILE2PAGE=OFF -DENABLE_JWT=OFF \
    -DENABLE_ACTIVERECORD=OFF -DENABLE_ACTIVERECORD_COMPILER=OFF -DENABLE_PROMETHEUS=OFF \
    -DENABLE_TESTS=OFF -DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache
  quietly cmake --build "$cache/build/poco" -j"$jobs"
  quietly cmake --install "$cache/build/poco"
  note "POCO Foundation built in $((SECONDS - start)) s"
fi

# --- OpenSSL headers -----------------------------------------------------------------------------
if [ ! -f "$prefix/include/openssl/opensslv.h" ] || [ ! -f "$prefix/include/openssl/configuration.h" ]; then
  note "generating OpenSSL's headers for mingw64"
  rm -rf "$cache/build/openssl" && mkdir -p "$cache/build"
  cp -r "$openssl_src" "$cache/build/openssl"
  (cd "$cache/build/openssl" &&
    quietly ./Configure mingw64 --cross-compile-prefix=x86_64-w64-mingw32- no-shared no-tests \
      --prefix="$prefix" &&
    quietly make build_generated)
  cp -r "$cache/build/openssl/include/openssl" "$prefix/include/"
fi

# --- wxMSW headers -------------------------------------------------------------------------------
if [ ! -f "$prefix/include/wx-msw/wx/setup.h" ]; then
  note "taking wxMSW's headers"
  mkdir -p "$prefix/include/wx-msw"
  cp -r "$wx_src/include/wx" "$prefix/include/wx-msw/"
  # The default configuration of a static wxMSW build.
  cp "$wx_src/include/wx/msw/setup.h" "$prefix/include/wx-msw/wx/setup.h"
fi

# --- libpsl --------------------------------------------------------------------------------------
# The registrable domain of a page's origin, for the agent's window: libpsl's two C files, static, with
# the list of Debian's publicsuffix package built in (psl_builtin(): Windows has no shared copy of the
# list) and no IDN library (browsers send hosts in ASCII). Both the windows tier and the whole program
# (build-program.sh copies it into its prefix) link it. Seconds to build; built again when either
# package changes.
psl_stamp="$(basename "$psl_src") publicsuffix $(dpkg-query -W -f='${Version}' publicsuffix)"
if [ ! -f "$prefix/lib/libpsl.a" ] || [ "$(cat "$prefix/lib/libpsl.stamp" 2>/dev/null)" != "$psl_stamp" ]; then
  note "cross-building libpsl with the publicsuffix list built in"
  psl_build=$cache/build/libpsl
  rm -rf "$psl_build" && mkdir -p "$psl_build"
  # Under a bare name, so that no folder of this machine is compiled into the library.
  cp -p /usr/share/publicsuffix/public_suffix_list.dat "$psl_build/"
  (cd "$psl_build" &&
    quietly /usr/bin/python3 "$psl_src/src/psl-make-dafsa" --output-format=cxx+ public_suffix_list.dat \
      suffixes_dafsa.h)
  psl_version=$(cat "$psl_src/version.txt")
  IFS=. read -r psl_major psl_minor psl_patch <<<"$psl_version"
  sed -e "s/@LIBPSL_VERSION@/$psl_version/" -e "s/@LIBPSL_VERSION_MAJOR@/$psl_major/" \
    -e "s/@LIBPSL_VERSION_MINOR@/$psl_minor/" -e "s/@LIBPSL_VERSION_PATCH@/$psl_patch/" \
    -e "s/@LIBPSL_VERSION_NUMBER@/$(printf '0x%02x%02x%02x' "$psl_major" "$psl_minor" "$psl_patch")/" \
    "$psl_src/include/libpsl.h.in" >"$psl_build/libpsl.h"
  for file in psl lookup_string_in_fixed_set; do
    quietly x86_64-w64-mingw32-gcc-posix -O2 -DENABLE_BUILTIN -DBUILDING_PSL -DPSL_STATIC \
      -DPACKAGE_VERSION="\"$psl_version\"" -I"$psl_build" -I"$psl_src/src" -c "$psl_src/src/$file.c" \
      -o "$psl_build/$file.o"
  done
  rm -f "$psl_build/libpsl.a"
  quietly x86_64-w64-mingw32-ar rcs "$psl_build/libpsl.a" "$psl_build/psl.o" "$psl_build/lookup_string_in_fixed_set.o"
  cp -p "$psl_build/libpsl.h" "$prefix/include/libpsl.h"
  cp -p "$psl_build/libpsl.a" "$prefix/lib/libpsl.a"
  echo "$psl_stamp" >"$prefix/lib/libpsl.stamp"
fi

echo "$prefix"
