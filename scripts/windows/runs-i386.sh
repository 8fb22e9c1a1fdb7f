#!/usr/bin/env bash
# Exits 0 when this machine's kernel runs 32-bit x86 programs (wine's 32-bit part needs that; installed
# on a kernel that cannot, /usr/bin/wine picks the 32-bit loader and no Windows program starts at all).
# It runs a 93-byte i386 program that only exits 0.
set -u
probe=$(mktemp "${TMPDIR:-/tmp}/varno-i386.XXXXXX") || exit 1
trap 'rm -f "$probe"' EXIT
printf '\177ELF\1\1\1\0\0\0\0\0\0\0\0\0\2\0\3\0\1\0\0\0\124\200\4\010\064\0\0\0\0\0\0\0\0\0\0\0\064\0\040\0\1\0\0\0\0\0\0\0\1\0\0\0\0\0\0\0\0\200\4\010\0\200\4\010\135\0\0\0\135\0\0\0\5\0\0\0\0\020\0\0\270\1\0\0\0\061\333\315\200' >"$probe"
chmod +x "$probe"
"$probe" 2>/dev/null
