#!/usr/bin/env bash
# Installs every Debian and npm package that building, running and testing the agent needs.
# Safe to run again: packages already present are left as they are.
set -euo pipefail
cd "$(dirname "$0")/.."

DEBIAN_PACKAGES=(
  # build
  build-essential cmake pkg-config git
  libwxgtk3.2-dev libglib2.0-dev libpoco-dev libssl-dev libp11-kit-dev zlib1g-dev
  # the registrable domain of a page's origin, shown to the card holder
  libpsl-dev publicsuffix
  googletest libgtest-dev libgmock-dev clang-format ccache
  # Java helper
  default-jdk-headless
  libxml-security-java libslf4j-java libpdfbox2-java libfontbox2-java
  libcommons-logging-java libbcprov-java libbcpkix-java libbcutil-java
  # card tiers
  softhsm2 opensc p11-kit openssl
  # real-card tier: pcscd with the virtual reader (in a mount namespace of its own: mount is not
  # essential, a minimal root lacks it), OpenSC's module, our PIV emulator's crypto
  pcscd vsmartcard-vpcd libpcsclite1 opensc-pkcs11 python3-cryptography mount
  # independent verifiers and document tools
  xmlsec1 poppler-utils qpdf unzip zip python3
  # the .NET XML-signature API (Mono's SignedXml) as a verifier
  mono-mcs mono-runtime libmono-system-security4.0-cil libmono-system-xml4.0-cil
  # whole-agent tier
  xvfb xauth dbus dbus-x11 trayer dunst xdotool imagemagick libnotify-bin x11-utils
  # the varno-imza: link in the Debian package tier (xdg-mime, gio open)
  xdg-utils libglib2.0-bin
  # browser tier
  chromium nodejs
  # Debian package tier
  lintian desktop-file-utils man-db iproute2
  # windows tier (scripts/windows/prepare.sh adds the libraries' sources and headers)
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 mingw-w64-tools
  libz-mingw-w64-dev wine wine64 dpkg-dev
  # a 32-bit card module for the windows tier, and the Windows installer (MSI: wixl, msibuild)
  g++-mingw-w64-i686-posix wixl msitools
  # benchmarks
  hyperfine
)

# wine's 32-bit part, for the 32-bit card host under wine (the i386 architecture first), where the
# kernel runs 32-bit programs: on one that cannot it would stop wine from starting anything.
if bash scripts/windows/runs-i386.sh; then
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    dpkg --add-architecture i386
    apt-get update -qq
  fi
  DEBIAN_PACKAGES+=(wine32:i386)
fi

missing=()
for p in "${DEBIAN_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Browser test driver (uses Debian's chromium; no browser download), at the locked version: the
# newest line that still runs on Debian 12's Node.js 18 (later ones refuse to start below Node 20).
# Some nodejs builds carry npm themselves; Debian's does not.
if ! command -v npm >/dev/null 2>&1; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends npm
fi
installed_as_locked() {
  node -e 'const want = require("./" + process.argv[1] + "/package-lock.json").packages["node_modules/" + process.argv[2]];
    process.exit(require("./" + process.argv[1] + "/node_modules/" + process.argv[2] + "/package.json").version === want.version ? 0 : 1)' \
    "$1" "$2" 2>/dev/null
}
if ! installed_as_locked tests/browser playwright-core; then
  (cd tests/browser && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --silent)
fi
# OpenAPI validator and JSON-schema checker of the API document's tests, at the locked versions.
if [ ! -d tests/api/node_modules/@redocly/cli ] || [ ! -d tests/api/node_modules/ajv ]; then
  (cd tests/api && npm ci --no-audit --no-fund --silent)
fi
