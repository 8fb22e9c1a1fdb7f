#!/usr/bin/env bash
# The card host holds the PIN while it logs in: it is not dumpable, so it leaves no core dump and
# another process of the same user cannot read it (its /proc files belong to root). Needs root, to
# run the host as another user. Usage: host_not_dumpable.sh CARD_HOST
set -u
host=$1
if [ "$(id -u)" != 0 ] || ! command -v setpriv >/dev/null 2>&1; then
  echo "SKIP: needs root and setpriv"
  exit 77
fi
as_nobody() { setpriv --reuid=65534 --regid=65534 --clear-groups "$@"; }
# Its input stays open while the checks run; the host ends when it closes.
exec 3> >(as_nobody "$host")
# The process shows before its main runs (the sanitizers' start-up alone takes a while), so the
# checks wait until it blocks reading its first request: a PIN can reach it only from then on.
pid=
reading=
for _ in $(seq 200); do
  [ -n "$pid" ] || pid=$(pgrep -u 65534 -xf "$host" | head -1)
  if [ -n "$pid" ]; then
    case $(cat "/proc/$pid/wchan" 2>/dev/null) in *pipe_read*) reading=1; break ;; esac
  fi
  sleep 0.1
done
status=1
if [ -z "$pid" ]; then
  echo "not ok - the card host did not start"
elif [ -z "$reading" ]; then
  echo "not ok - the card host did not come to read its requests"
elif [ "$(stat -c %u "/proc/$pid/environ")" != 0 ]; then
  echo "not ok - the card host's /proc files belong to its user: it is dumpable"
elif as_nobody cat "/proc/$pid/environ" >/dev/null 2>&1; then
  echo "not ok - another process of the host's user reads it"
else
  echo "ok - the card host is not dumpable"
  status=0
fi
exec 3>&-
exit $status
