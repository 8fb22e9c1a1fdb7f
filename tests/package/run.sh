#!/usr/bin/env bash
# The Debian package end to end: builds it with CPack, checks it with lintian and its desktop
# entries with desktop-file-validate, installs it on this machine, starts /usr/bin/varno-imza on a
# virtual display in a private network namespace with the SoftHSM token as the default card,
# signs through it, starts it through its varno-imza: URL scheme, then purges the package and checks
# that none of its files remain.
#
# Usage: run.sh BUILD_FOLDER TOKEN_FOLDER
# Needs root (it installs the package: CI runs on a throwaway machine); exits 77 (skipped) when not
# root, when a tool is missing, or when varno-imza is already installed here (it would be removed).
set -u
build=$1
token=$2
here=$(cd "$(dirname "$0")" && pwd)

skip() { echo "SKIP: $*"; exit 77; }
[ "$(id -u)" = 0 ] || skip "installing the package needs root"
for tool in dpkg dpkg-deb apt-get lintian desktop-file-validate xvfb-run Xvfb xauth unshare ip python3 xmlsec1 cmake \
  dbus-run-session xdg-mime gio xwininfo xprop; do
  command -v "$tool" >/dev/null 2>&1 || skip "$tool is not installed"
done
if dpkg-query -W -f='${Status}' varno-imza 2>/dev/null | grep -q 'install ok'; then
  skip "varno-imza is installed on this machine; this test would remove it"
fi

failures=0
ok() { echo "ok - $*"; }
fail() { echo "not ok - $*"; failures=$((failures + 1)); }
check() { local what=$1; shift; if "$@"; then ok "$what"; else fail "$what"; fi; }

work=$(mktemp -d)
installed=0
# dpkg --purge, waiting while another installation holds dpkg's lock.
purge() {
  local attempt
  for attempt in $(seq 60); do
    if dpkg --purge varno-imza >"$work/purge.log" 2>&1; then return 0; fi
    grep -qi 'lock' "$work/purge.log" || return 1
    sleep 5
  done
  return 1
}
cleanup() {
  if [ "$installed" = 1 ]; then purge; fi
  rm -rf "$work"
}
trap cleanup EXIT

# 1. Build the package.
rm -f "$build"/varno-imza_*.deb
if ! cmake --build "$build" --target package >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log"
  fail "cmake --build --target package"
  exit 1
fi
deb=$(ls "$build"/varno-imza_*_amd64.deb 2>/dev/null | head -n 1)
if [ -z "$deb" ]; then fail "the package varno-imza_<version>_amd64.deb was built"; exit 1; fi
ok "built $(basename "$deb") ($(stat -c %s "$deb") bytes)"

# 2. Its metadata and contents.
depends=$(dpkg-deb -f "$deb" Depends)
echo "# Depends: $depends"
check "Depends names a Java runtime" grep -q 'default-jre-headless | java8-runtime-headless' <<<"$depends"
check "Depends comes from the linked libraries (libwx, libPoco, libssl)" \
  sh -c 'echo "$1" | grep -q "libwx" && echo "$1" | grep -qi "libpoco" && echo "$1" | grep -q "libssl"' _ "$depends"
dpkg-deb -c "$deb" | awk '{print $6 ($7 ? " " $7 " " $8 : "")}' | sed 's|^\./|/|' >"$work/contents"
for path in /usr/lib/varno-imza/varno-imza /usr/lib/varno-imza/varno-imza-card-host \
  /usr/lib/varno-imza/resource/hsm-service.jar \
  /usr/lib/varno-imza/resource/hsm-service.classlist /usr/lib/varno-imza/resource/hsm-service-pdf.classlist \
  "/usr/bin/varno-imza -> ../lib/varno-imza/varno-imza" /usr/share/applications/varno-imza.desktop \
  /usr/share/applications/varno-imza-link.desktop \
  /etc/xdg/autostart/varno-imza.desktop /usr/share/man/man1/varno-imza.1.gz /usr/share/doc/varno-imza/copyright \
  /usr/share/icons/hicolor/16x16/apps/varno-imza.png /usr/share/icons/hicolor/128x128/apps/varno-imza.png; do
  check "the package holds $path" grep -qxF "$path" "$work/contents"
done
# An archive made here would not serve the installed jar: postinst makes it there.
check "no class-data-sharing archive is shipped" sh -c '! grep -q "\.jsa" "$1"' _ "$work/contents"
check "no PKCS#11 module is shipped" sh -c '! grep -qi "p11\|pkcs\|softhsm" "$1"' _ "$work/contents"

# lintian: no errors (warnings are printed for the record).
lintian --tag-display-limit 0 "$deb" >"$work/lintian.log" 2>&1
cat "$work/lintian.log"
check "lintian reports no errors" sh -c '! grep -q "^E: " "$1"' _ "$work/lintian.log"

# 3. Install.
if ! DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=300 install -y -q --no-install-recommends "$deb" \
  >"$work/install.log" 2>&1; then
  cat "$work/install.log"
  fail "apt-get install ./$(basename "$deb")"
  exit 1
fi
installed=1
ok "apt-get install ./$(basename "$deb")"
dpkg -L varno-imza >"$work/files"
check "/usr/bin/varno-imza leads to the agent" test "$(readlink -f /usr/bin/varno-imza)" = /usr/lib/varno-imza/varno-imza
check "the agent is executable" test -x /usr/lib/varno-imza/varno-imza
check "the card host beside it is executable" test -x /usr/lib/varno-imza/varno-imza-card-host
for entry in /usr/share/applications/varno-imza.desktop /etc/xdg/autostart/varno-imza.desktop \
  /usr/share/applications/varno-imza-link.desktop; do
  check "desktop-file-validate $entry" desktop-file-validate "$entry"
done
for entry in /usr/share/applications/varno-imza.desktop /etc/xdg/autostart/varno-imza.desktop; do
  check "$entry starts varno-imza from the search path" grep -qx 'Exec=varno-imza' "$entry"
done
# The link's command is fixed: the marker, never a field code that would hand the program the URL.
link=/usr/share/applications/varno-imza-link.desktop
check "$link handles varno-imza: links" grep -qx 'MimeType=x-scheme-handler/varno-imza;' "$link"
check "$link starts varno-imza with the marker and no URL" grep -qx 'Exec=varno-imza --started-by-link' "$link"
# postinst made the helper's class-data-sharing archives for this runtime: with -Xshare:on a runtime that
# cannot use one stops with its own error instead of the helper's code for a missing command.
resource=/usr/lib/varno-imza/resource
for name in hsm-service hsm-service-pdf; do
  check "postinst made the helper's class-data-sharing archive $name.jsa" test -s "$resource/$name.jsa"
  check "the runtime uses $name.jsa with the installed jar" sh -c \
    '[ "$(java -XX:SharedArchiveFile="$1/$2.jsa" -Xshare:on -jar "$1/hsm-service.jar" 2>&1)" = COMMAND_MISSING ]' \
    _ "$resource" "$name"
done
check "the manual page opens" sh -c 'man -l /usr/share/man/man1/varno-imza.1.gz 2>&1 >/dev/null | (! grep .)'

# 4. Run the installed agent: the command of the entries, on a virtual display, in a private network
# namespace (its own 127.0.0.1:14100), with the SoftHSM token as the default card type.
SOFTHSM2_CONF="$token/softhsm2.conf" bash "$here/../support/private-token.sh" \
  unshare -n sh -c 'ip link set lo up && exec "$@"' _ \
  env LD_LIBRARY_PATH="$token/lib" PYTHONDONTWRITEBYTECODE=1 \
  xvfb-run -a -s "-screen 0 1024x768x24 -nolisten tcp" python3 "$here/installed_agent_test.py" varno-imza "$token" ||
  failures=$((failures + 1))

# 5. The varno-imza: scheme, as a page's link opens it, in a session of its own.
unshare -n sh -c 'ip link set lo up && exec "$@"' _ \
  env PYTHONDONTWRITEBYTECODE=1 dbus-run-session -- \
  xvfb-run -a -s "-screen 0 1024x768x24 -nolisten tcp" python3 "$here/scheme_test.py" ||
  failures=$((failures + 1))

# 6. Purge, and nothing of the package may remain.
if purge; then
  installed=0
  ok "dpkg --purge varno-imza"
else
  cat "$work/purge.log"
  fail "dpkg --purge varno-imza"
fi
check "dpkg no longer knows varno-imza" sh -c '! dpkg-query -W -f="\${Status}" varno-imza 2>/dev/null | grep -q .'
left=0
while IFS= read -r path; do
  # Shared folders (owned by other packages too) stay; everything that only this package had goes.
  if [ -e "$path" ] || [ -L "$path" ]; then
    if [ -d "$path" ] && [ ! -L "$path" ] && dpkg -S "$path" >/dev/null 2>&1; then continue; fi
    echo "# left behind: $path"
    left=$((left + 1))
  fi
done <"$work/files"
check "no file or folder of the package remains after the purge" test "$left" = 0
check "the archives made by postinst are gone" sh -c '! ls /usr/lib/varno-imza/resource/*.jsa 2>/dev/null'
check "/usr/lib/varno-imza is gone" test ! -e /usr/lib/varno-imza

echo "$failures failed"
[ "$failures" = 0 ]
