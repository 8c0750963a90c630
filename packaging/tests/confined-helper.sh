#!/usr/bin/env bash
# Runs the helper service confined as its systemd unit confines it, where no
# service manager runs (the lab's client host): the unit's UMask, /proc/sys
# read-only but for its ReadWritePaths (ProtectKernelTunables), its
# CapabilityBoundingSet, no new privileges and its SystemCallFilter group
# with EPERM for other calls. Use it as the lab's helper program:
#
#   QB_RIG_HELPER=packaging/tests/confined-helper.sh \
#     lab.sh helper-start QB_CONFINED_HELPER=/path/to/quillbarrow-helper
#
# Needs root, util-linux (unshare, setpriv), python3 with libseccomp2.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd -P)
unit=$here/../quillbarrow-helper.service
prog=${QB_CONFINED_HELPER:?QB_CONFINED_HELPER names the helper to run}
value() { sed -n "s/^$1=//p" "$unit" | tail -n 1; }

caps=$(value CapabilityBoundingSet)
filter=$(value SystemCallFilter)
mask=$(value UMask)
writable=$(value ReadWritePaths)
[ -n "$caps" ] && [ -n "$filter" ] && [ -n "$mask" ] || {
  echo "confined-helper: the unit has no capability set, syscall filter or umask" >&2
  exit 1
}
[ "$(value ProtectKernelTunables)" = yes ] || writable=""
bounding=-all
for cap in $caps; do bounding+=",+$(tr 'A-Z' 'a-z' <<<"${cap#CAP_}")"; done
# The sanitizers' leak check stops the threads with ptrace, which the filter
# refuses as it would in the unit; an ASan build runs without it here.
export ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0

umask "$mask"
exec unshare --mount --propagation private -- /bin/bash -c '
  set -e
  if [ -n "$1" ]; then
    mount --bind /proc/sys /proc/sys
    mount -o remount,bind,ro /proc/sys
    for path in $1; do
      mount --bind "$path" "$path"
      mount -o remount,bind,rw "$path"
    done
  fi
  shift
  exec setpriv --bounding-set "$1" --no-new-privs -- "$2" "$3" "${@:4}"
' confine "$writable" "$bounding" "$here/seccomp_exec.py" "$filter" "$prog" "$@"
