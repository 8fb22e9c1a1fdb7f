#!/usr/bin/env bash
# Runs the README's two commands on a new machine: a clean Debian 12 root made with mmdebstrap
# (a developer tool, installed here when missing), entered with private mount, PID and network
# namespaces, holding a clean clone of HEAD. Catches what only this machine happens to have (a tool
# installed by hand, a cache, a file outside the repository). Prints each step's time.
#
# Usage (root): bash scripts/clean-root-check.sh [--keep] [--only-build] [WORK_FOLDER]
#   --keep        leave the root in WORK_FOLDER afterwards
#   --only-build  stop after the agent is built (install-deps, cmake, build), before the tests
# The root shares the host's network, as apt on this machine reaches the mirrors (with the host's apt
# sources and settings copied in); the agent's own runs inside take private network namespaces.
set -euo pipefail

keep=false
only_build=false
while [ $# -gt 0 ]; do
  case "$1" in
    --keep) keep=true; shift ;;
    --only-build) only_build=true; shift ;;
    *) break ;;
  esac
done

if [ "$(id -u)" != 0 ]; then
  echo "clean-root-check: needs root (mmdebstrap, namespaces, chroot)" >&2
  exit 1
fi
repo=$(cd "$(dirname "$0")/.." && pwd)
work=${1:-$(mktemp -d /var/tmp/varno-clean-root.XXXXXX)}
root=$work/root
mkdir -p "$work"

started=$(date +%s)
step() {
  local name=$1
  shift
  local begin
  begin=$(date +%s)
  echo "== $name"
  if "$@"; then
    echo "== $name: $(($(date +%s) - begin)) s"
  else
    local status=$?
    echo "== $name: FAILED with status $status after $(($(date +%s) - begin)) s"
    exit "$status"
  fi
}

cleanup() {
  for m in "$root/tmp" "$root/sys" "$root/proc" "$root/dev"; do
    mountpoint -q "$m" 2>/dev/null && umount -l "$m" || true
  done
  if ! $keep; then rm -rf "$root"; fi
}
trap cleanup EXIT

install_mmdebstrap() {
  command -v mmdebstrap >/dev/null 2>&1 ||
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends mmdebstrap
}

# The host's sources and apt settings, so that apt inside reaches the same mirrors the same way.
make_root() {
  rm -rf "$root"
  local options=()
  local file
  for file in /etc/apt/apt.conf.d/*; do
    [ -f "$file" ] && options+=("--aptopt=$file")
  done
  local sources=()
  for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    [ -s "$file" ] && sources+=("$file")
  done
  # Each sources file given as a mirror is copied into the root as it is.
  mmdebstrap --variant=apt --include=git,ca-certificates "${options[@]}" bookworm "$root" "${sources[@]}"
}

# A new machine of ours trusts the certificate authorities this one was given (a registry may be reached
# through them) and has its npm settings; the root gets the same, so npm reaches its registry as here.
copy_machine_trust() {
  local file
  mkdir -p "$root/usr/local/share/ca-certificates"
  for file in /usr/local/share/ca-certificates/*.crt; do
    [ -f "$file" ] && cp "$file" "$root/usr/local/share/ca-certificates/"
  done
  for file in /etc/npmrc /usr/etc/npmrc /root/.npmrc; do
    [ -f "$file" ] && mkdir -p "$root$(dirname "$file")" && cp "$file" "$root$file"
  done
  chroot "$root" update-ca-certificates >/dev/null
}

clone_head() {
  git clone -q --no-local "$repo" "$root/src/varno-imza"
  git -C "$root/src/varno-imza" checkout -q "$(git -C "$repo" rev-parse HEAD)"
}

# Inside: private mounts and PIDs; /dev bound, proc, sysfs and a tmpfs on /tmp mounted fresh.
inside() {
  local command=$1
  unshare --mount --propagation private --pid --fork --mount-proc="$root/proc" \
    sh -c '
      root=$1; shift
      # The root made a mount point, as / is on a real machine: pcscd'"'"'s private mount namespace in
      # the real-card tier cannot change the propagation of a / that is not one.
      mount --rbind "$root" "$root"
      mount --rbind /dev "$root/dev"
      mount -t sysfs sysfs "$root/sys"
      mount -t tmpfs -o mode=1777 tmpfs "$root/tmp"
      exec chroot "$root" /usr/bin/env -i HOME=/root PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 \
        TERM=dumb bash -c "cd /src/varno-imza && $1"
    ' sh "$root" "$command"
}

check_network() {
  inside 'apt-get update -qq && apt-cache policy cmake | head -3'
}

build_only() {
  inside 'bash scripts/install-deps.sh && cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null && cmake --build build -j"$(nproc)"'
}

test_command() {
  inside 'bash scripts/test-all.sh'
}

# The run command under a virtual display, long enough to see the agent answer, then stopped.
run_command() {
  inside 'apt-get install -y -qq --no-install-recommends curl >/dev/null
    unshare -n sh -c "ip link set lo up
      xvfb-run -a bash scripts/run-agent.sh > /tmp/agent.log 2>&1 & pid=\$!
      for i in \$(seq 1 600); do
        curl -s -X OPTIONS http://127.0.0.1:14100/certificate -o /dev/null && break
        sleep 1
      done
      curl -s -o /dev/null -w \"agent answered OPTIONS with %{http_code}\n\" -X OPTIONS http://127.0.0.1:14100/certificate
      kill -TERM \$pid; wait \$pid; echo run command ended with status \$?"'
}

step "install mmdebstrap" install_mmdebstrap
step "make a clean Debian 12 root" make_root
step "give it this machine's certificate authorities and npm settings" copy_machine_trust
step "clone HEAD into it" clone_head
step "apt inside reaches the mirrors" check_network
if $only_build; then
  step "install, configure and build" build_only
else
  step "test command: bash scripts/test-all.sh" test_command
  step "run command: bash scripts/run-agent.sh" run_command
fi
echo "== total: $(($(date +%s) - started)) s"
