#!/usr/bin/env bash
# Usage: private-token.sh COMMAND [ARGUMENTS...]
# Runs COMMAND with SOFTHSM2_CONF pointing at a copy of the SoftHSM token made for it alone, and
# removes the copy afterwards. SoftHSM rewrites its token file at every login, so tests that run side
# by side on one token would read each other's half-written files (CKR_TOKEN_NOT_RECOGNIZED).
# Exits with COMMAND's status.
set -euo pipefail
conf=${SOFTHSM2_CONF:?private-token.sh: SOFTHSM2_CONF is not set}
tokens=$(sed -n 's/^[[:space:]]*directories\.tokendir[[:space:]]*=[[:space:]]*//p' "$conf")
[ -d "$tokens" ] || { echo "private-token.sh: no token folder in $conf" >&2; exit 1; }

copy=$(mktemp -d "${TMPDIR:-/tmp}/softhsm-copy.XXXXXX")
trap 'rm -rf "$copy"' EXIT
cp -a "$tokens" "$copy/tokens"
sed "s|^[[:space:]]*directories\.tokendir[[:space:]]*=.*|directories.tokendir = $copy/tokens|" "$conf" \
  >"$copy/softhsm2.conf"

status=0
SOFTHSM2_CONF=$copy/softhsm2.conf "$@" || status=$?
exit "$status"
