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
# build folder (test binaries that tests run inside the host, their logs and
# marks) taken before anything is covered: any of them may lie under /tmp,
# /var, /run or /etc, as a CI clone or a build server's work folder under
# /var/lib may, and after the private /tmp and the layers below each is put
# back at its own path, so the host reads and writes the very same folder
# the machine sees.
checkout=$(cd "$(dirname "$0")/../.." && pwd -P)
exec 9<"$run" 8<"$checkout"
if [ -n "$build" ]; then
  exec 7<"$build" || fail "no build folder $build"
fi

# "device:inode" of a folder, by its path or by an open handle.
identity() { stat -L -c '%d:%i' "$1" 2>/dev/null; }
shared_paths=("$run" "$checkout")
shared_fds=(9 8)
shared_ids=("$(identity /proc/self/fd/9)" "$(identity /proc/self/fd/8)")
if [ -n "$build" ]; then
  shared_paths+=("$build")
  shared_fds+=(7)
  shared_ids+=("$(identity /proc/self/fd/7)")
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

# /etc, /var and /run become copy-on-write layers over the machine's own, held
# in memory: the host may write /etc/resolv.conf, /var/lib/quillbarrow,
# /run/quillbarrow or /var/lib/softether (by rename too) and the machine's
# files never change. The layer store is a folder of the run directory,
# reached through its handle: the run directory may itself lie under /tmp.
layers=/proc/self/fd/9/hosts/$host/layers
mount --no-canonicalize -t tmpfs -o mode=700,size=64m tmpfs "$layers" || fail "cannot mount the layer store"
exec 6<"$layers"
for d in etc var run; do
  mkdir -p "/proc/self/fd/6/$d/upper" "/proc/self/fd/6/$d/work"
  mount --no-canonicalize -t overlay overlay \
    -o "lowerdir=/$d,upperdir=/proc/self/fd/6/$d/upper,workdir=/proc/self/fd/6/$d/work" "/$d" ||
    fail "cannot layer /$d"
done
exec 6<&-

# The shared folders back at their own paths. A folder the layers only show
# a copy of, or the private /tmp hides, has another identity than its
# handle: the handle is bound over it. The order does not matter: each bind
# shows the machine's own folder with what lies in it, so a build folder
# inside the checkout is already right once the checkout is back.
for i in "${!shared_paths[@]}"; do
  path=${shared_paths[$i]}
  [ "$(identity "$path")" = "${shared_ids[$i]}" ] && continue
  mkdir -p "$path" || fail "cannot make $path"
  mount --no-canonicalize --bind "/proc/self/fd/${shared_fds[$i]}" "$path" || fail "cannot rebind $path"
  [ "$(identity "$path")" = "${shared_ids[$i]}" ] || fail "$path is not the machine's folder after the rebind"
done
exec 9<&- 8<&-
[ -z "$build" ] || exec 7<&-

rm -f /etc/resolv.conf
cp "$hdir/resolv.conf" /etc/resolv.conf
chmod 644 /etc/resolv.conf
# A host's own names (the client host's for the account stand-in).
if [ -f "$hdir/hosts" ]; then
  rm -f /etc/hosts || fail "cannot replace /etc/hosts"
  cp "$hdir/hosts" /etc/hosts || fail "cannot write /etc/hosts"
  chmod 644 /etc/hosts
fi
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
