#!/usr/bin/env bash
# Without a PKCS#11 module for the default card type (libakisp11.so) the agent can list and sign
# nothing. In that case this script sets up, once, a demo SoftHSM2 token with an RSA-2048 and an
# EC P-384 key and their certificates, and prints on stdout the `export` lines that make the agent
# find it:
#     eval "$(bash scripts/demo-token.sh)"
# With a real module installed it prints nothing on stdout. Messages for people go to stderr.
set -euo pipefail

module=libakisp11.so
here=$(cd "$(dirname "$0")" && pwd)
make_token=$here/../tests/fixtures/make-softhsm-token.sh
demo=${XDG_DATA_HOME:-$HOME/.local/share}/varno-imza/demo-token

say() { printf 'demo-token: %s\n' "$*" >&2; }

# Where the loader looks for a bare file name: LD_LIBRARY_PATH, its cache, its default folders.
module_installed() {
  local dir
  local IFS=:
  for dir in ${LD_LIBRARY_PATH:-}; do
    if [ -n "$dir" ] && [ -e "$dir/$module" ]; then return 0; fi
  done
  unset IFS
  local ldconfig
  ldconfig=$(command -v ldconfig || echo /sbin/ldconfig)
  if [ -x "$ldconfig" ] && "$ldconfig" -p 2>/dev/null | grep -Eq "^[[:space:]]+${module//./\\.} "; then
    return 0
  fi
  for dir in /lib/x86_64-linux-gnu /usr/lib/x86_64-linux-gnu /lib64 /usr/lib64 /lib /usr/lib; do
    if [ -e "$dir/$module" ]; then return 0; fi
  done
  return 1
}

if module_installed; then
  exit 0
fi

if [ -e "$demo/.ready" ]; then
  say "no $module found; using the demo SoftHSM2 token in $demo"
else
  say "no $module found; creating a demo SoftHSM2 token in $demo"
  rm -rf "$demo"
  mkdir -p "$(dirname "$demo")"
  status=0
  bash "$make_token" "$demo" >&2 || status=$?
  if [ "$status" -ne 0 ]; then
    rm -rf "$demo"
    if [ "$status" -eq 77 ]; then
      say "the demo token needs softhsm2, opensc (pkcs11-tool) and openssl: run scripts/install-deps.sh"
    else
      say "creating the demo token failed"
    fi
    exit 1
  fi
  touch "$demo/.ready"
fi
say "demo token \"varno-test\": RSA-2048 (keyId AQ==) and EC P-384 (keyId Ag==) keys, PIN $(cat "$demo/pin")"

library_path=$demo/lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}
printf 'export LD_LIBRARY_PATH=%q\n' "$library_path"
printf 'export SOFTHSM2_CONF=%q\n' "$demo/softhsm2.conf"
