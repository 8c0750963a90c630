#!/usr/bin/env bash
# The first process of one lab host: PID 1 of the host's own PID, network and
# mount namespaces (lab.sh starts it through unshare). It makes the host's
# files private, reports ready and then only waits and reaps. When lab.sh
# kills it, the kernel ends every process of the host, and the host's network
# namespace (with its links) and mount namespace (with every mount below) go
# with it: nothing of the host can outlive it.
#
#   host-init.sh <run directory> <host name> [<build folder>]
set -euo pipefail

run=$1
host=$2
build=${3:-}
hdir=$run/hosts/$host

fail() {
  echo "host-init($host): $*" >&2
  exit 1
}

# Handles on the run directory, the checkout (the lab's scripts) and the
# build folder (test binaries that tests run inside the host) that survive
# the new /tmp below: any of them may live under /tmp, as a CI clone or a
# build folder outside the checkout may.
exec 9<"$run"
checkout=$(cd "$(dirname "$0")/../.." && pwd)
exec 8<"$checkout"
if [ -n "$build" ]; then
  exec 7<"$build" || fail "no build folder $build"
fi

# Every SoftEther program writes kernel.threads-max, which no namespace
# isolates: the host sees a dummy file in its place.
mount --bind "$hdir/threads-max" /proc/sys/kernel/threads-max ||
  fail "cannot cover /proc/sys/kernel/threads-max"

# sysfs of this network namespace, so that /sys/class/net lists the host's
# own links.
mount -t sysfs -o nosuid,nodev,noexec sysfs /sys || fail "cannot mount sysfs"

# Private /tmp (SoftEther drops a 2.7 MB cache file there on every start).
mount -t tmpfs -o mode=1777,size=256m,nosuid,nodev tmpfs /tmp || fail "cannot mount /tmp"
if [ ! -d "$run" ]; then
  # The run directory lives under the /tmp just covered: put it back at its
  # own path.
  mkdir -p "$run"
  mount --no-canonicalize --bind /proc/self/fd/9 "$run" || fail "cannot rebind $run"
fi
if [ ! -d "$checkout" ]; then
  mkdir -p "$checkout"
  mount --no-canonicalize --bind /proc/self/fd/8 "$checkout" || fail "cannot rebind $checkout"
fi
# A build folder inside the checkout came back with it.
if [ -n "$build" ] && [ ! -d "$build" ]; then
  mkdir -p "$build"
  mount --no-canonicalize --bind /proc/self/fd/7 "$build" || fail "cannot rebind $build"
fi
exec 9<&- 8<&-
[ -z "$build" ] || exec 7<&-

# /etc, /var and /run become copy-on-write layers over the machine's own, held
# in memory: the host may write /etc/resolv.conf, /var/lib/quillbarrow,
# /run/quillbarrow or /var/lib/softether (by rename too) and the machine's
# files never change.
layers=$hdir/layers
mount -t tmpfs -o mode=700,size=64m tmpfs "$layers" || fail "cannot mount the layer store"
for d in etc var run; do
  mkdir -p "$layers/$d/upper" "$layers/$d/work"
  mount -t overlay overlay \
    -o "lowerdir=/$d,upperdir=$layers/$d/upper,workdir=$layers/$d/work" "/$d" ||
    fail "cannot layer /$d"
done
rm -f /etc/resolv.conf
cp "$hdir/resolv.conf" /etc/resolv.conf
chmod 644 /etc/resolv.conf
echo "$host" >/etc/hostname
hostname "$host"
mkdir -p /var/lib/softether /var/log/softether /run/softether

# Host-specific binds, one "source target" pair a line (the lab client
# directory over the SoftEther folders, the server's state and log folders).
if [ -f "$hdir/binds" ]; then
  while read -r src dst; do
    [ -n "$src" ] || continue
    mount --bind "$src" "$dst" || fail "cannot bind $src over $dst"
  done <"$hdir/binds"
fi

ip link set lo up || fail "cannot bring up lo"

touch "$hdir/ready"

# PID 1 of the host: reap whatever ends here until lab.sh kills the host.
trap '' TERM INT HUP
while :; do
  sleep 3600 &
  wait $! || true
done
