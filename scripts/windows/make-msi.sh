#!/usr/bin/env bash
# Builds the Windows installer from packaging/windows/varno-imza.wxs with wixl (msitools).
# Usage: make-msi.sh OUTPUT.msi PROGRAM.exe HSM-SERVICE.jar ICON.ico VERSION
# (the CMake target `msi` of the Windows build calls it with the project's version, the same one the
# Debian package carries). The program goes in stripped, with the two card hosts built beside it.
#
# wixl 0.101 crashes (in libmsi, while writing the string pool) on any letter outside code page 1252
# in the package's tables: İ, ı, ş, ğ. So wixl builds the package with the ASCII stand-in "Varno Imza"
# for the product name, and msibuild then sets the package's code page to 1254 (Turkish) and writes
# the real name "Varno İmza" where Windows shows it: the product name (Programs and Features), the
# folder under Program Files and the Start-menu shortcut. Windows Installer reads the tables through
# that code page, whatever the user's own.
set -euo pipefail
[ $# -eq 5 ] || { echo "usage: $0 OUTPUT.msi PROGRAM.exe HSM-SERVICE.jar ICON.ico VERSION" >&2; exit 2; }
root=$(cd "$(dirname "$0")/../.." && pwd)
output=$(realpath -m "$1") program=$2 jar=$3 icon=$4 version=$5
[[ $version =~ ^[0-9]+(\.[0-9]+){1,2}$ ]] || { echo "make-msi: version '$version' is not N.N[.N]" >&2; exit 2; }
for tool in wixl msibuild msiinfo x86_64-w64-mingw32-strip; do
  command -v "$tool" >/dev/null || { echo "make-msi: $tool is missing (scripts/install-deps.sh)" >&2; exit 1; }
done

name="Varno İmza"
stand_in="Varno Imza"
# 8.3 short names beside the long ones, as Windows Installer wants them for names that are not 8.3.
short=VARNOIMZ

work=$(mktemp -d "${TMPDIR:-/tmp}/varno-msi.XXXXXX")
trap 'rm -rf "$work"' EXIT
# wixl takes the files by names relative to the .wxs: all of them are put beside it.
x86_64-w64-mingw32-strip -o "$work/varno-imza.exe" "$program"
# The card hosts (64-bit and 32-bit) are built beside the program, stripped already.
for host in varno-imza-card-host.exe varno-imza-card-host32.exe; do
  [ -f "$(dirname "$program")/$host" ] || { echo "make-msi: no $host beside $program" >&2; exit 1; }
  cp "$(dirname "$program")/$host" "$work/$host"
done
cp "$jar" "$work/hsm-service.jar"
cp "$icon" "$work/varno-imza.ico"
sed "s|<?define ProductName = \"$name\"?>|<?define ProductName = \"$stand_in\"?>|" \
  "$root/packaging/windows/varno-imza.wxs" >"$work/varno-imza.wxs"
grep -q "ProductName = \"$stand_in\"" "$work/varno-imza.wxs" ||
  { echo "make-msi: the product name's definition is not in varno-imza.wxs" >&2; exit 1; }
# wixl 0.101 knows neither MajorUpgrade's AllowSameVersionUpgrades nor a CustomAction's Directory (it
# says so on its standard error and leaves them out): both are written into the tables below.
(cd "$work" && wixl -a x64 -D Version="$version" -D ProgramFile=varno-imza.exe \
  -D CardHostFile=varno-imza-card-host.exe -D CardHost32File=varno-imza-card-host32.exe \
  -D JarFile=hsm-service.jar -D IconFile=varno-imza.ico -o package.msi varno-imza.wxs 2>"$work/wixl.log") ||
  { cat "$work/wixl.log" >&2; exit 1; }

# AllowSameVersionUpgrades: the row that finds earlier versions takes the same version too
# (msidbUpgradeAttributesMigrateFeatures | msidbUpgradeAttributesVersionMaxInclusive). Attributes is
# part of the table's key: the row is written anew.
upgrade_code=$(msiinfo export "$work/package.msi" Upgrade | tr -d '\r' | awk -F'\t' '$7 == "WIX_UPGRADE_DETECTED" { print $1 }')
[ -n "$upgrade_code" ] || { echo "make-msi: no upgrade row in the package" >&2; exit 1; }
msibuild "$work/package.msi" -q "DELETE FROM \`Upgrade\` WHERE \`ActionProperty\` = 'WIX_UPGRADE_DETECTED'"
msibuild "$work/package.msi" -q "INSERT INTO \`Upgrade\` (\`UpgradeCode\`, \`VersionMax\`, \`Attributes\`, \`ActionProperty\`) VALUES ('$upgrade_code', '$version', 513, 'WIX_UPGRADE_DETECTED')"
# ForgetStartupChoice: reg.exe from the 64-bit system folder (type 34), deferred, as the system
# (HKLM), its status ignored (3170 = 34 + continue 64 + in-script 1024 + no-impersonate 2048); in the
# sequence right after the registry values go, as deferred actions must come before InstallFinalize.
forget='"[System64Folder]reg.exe" delete "HKLM\Software\Microsoft\Windows\CurrentVersion\Explorer\StartupApproved\Run" /v VarnoImza /f /reg:64'
msibuild "$work/package.msi" -q "INSERT INTO \`CustomAction\` (\`Action\`, \`Type\`, \`Source\`, \`Target\`) VALUES ('ForgetStartupChoice', 3170, 'System64Folder', '$forget')"
msibuild "$work/package.msi" -q "UPDATE \`InstallExecuteSequence\` SET \`Sequence\` = 2650 WHERE \`Action\` = 'ForgetStartupChoice'"
# The earlier product goes before this one is installed (wixl puts its removal after InstallFinalize):
# removed afterwards, it takes the upgrade code's registration with it under wine, and the next
# upgrade no longer finds the product that replaced it.
msibuild "$work/package.msi" -q "UPDATE \`InstallExecuteSequence\` SET \`Sequence\` = 1401 WHERE \`Action\` = 'RemoveExistingProducts'"

# The code page first: the strings below are then stored in it.
printf '\r\n\r\n1254\t_ForceCodepage\r\n' >"$work/_ForceCodepage.idt"
msibuild "$work/package.msi" -i "$work/_ForceCodepage.idt"
msibuild "$work/package.msi" \
  -q "UPDATE \`Property\` SET \`Value\` = '$name' WHERE \`Property\` = 'ProductName'" \
  -q "UPDATE \`Directory\` SET \`DefaultDir\` = '$short|$name' WHERE \`Directory\` = 'INSTALLDIR'" \
  -q "UPDATE \`Shortcut\` SET \`Name\` = '$short|$name' WHERE \`Shortcut\` = 'VarnoImzaShortcut'"

# What Windows will show, read back through the package's code page (whole tables first: grep -q
# would end the pipe early).
tables=""
for table in Property Directory Shortcut Upgrade CustomAction InstallExecuteSequence File; do
  tables+=$(msiinfo export "$work/package.msi" "$table")$'\n'
done
for expected in "ProductName	$name" "ProductVersion	$version" "$short|$name" "	$version		513		WIX_UPGRADE_DETECTED" \
  "ForgetStartupChoice	3170	System64Folder	" "ForgetStartupChoice	REMOVE~=\"ALL\" AND NOT UPGRADINGPRODUCTCODE	2650" "RemoveExistingProducts		1401" \
  "varno-imza-card-host.exe" "varno-imza-card-host32.exe"; do
  grep -qF "$expected" <<<"$tables" || { echo "make-msi: the package does not hold \"$expected\"" >&2; exit 1; }
done
if grep -qF "$stand_in" <<<"$tables"; then
  echo "make-msi: the stand-in name is left in the package" >&2
  exit 1
fi
mv "$work/package.msi" "$output"
echo "$output"
