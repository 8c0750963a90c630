#!/usr/bin/env bash
# 20 connect/disconnect cycles with the helper service in the lab's client
# host, as an unprivileged user: after every disconnect the client host is
# byte for byte as before the first connect and runs the same processes, and
# over the cycles the helper's open descriptors do not grow.
#
#   cycle_test.sh BUILD_DIR
#   QB_E2E_CYCLES=N   another number of cycles (while working on it)
set -uo pipefail
# shellcheck source=tests/e2e/lib.sh
. "$(dirname "$0")/lib.sh"
e2e_init cycle "${1:-}"
cycles=${QB_E2E_CYCLES:-20}
e2e_lab_up
e2e_helper_start

e2e_snapshot "$e2e_work/before"
procs_before=$(e2e_processes)
fds_start=$(e2e_idle_fds "$helper_pid")

# The first session opens what the helper keeps for later ones (its caches,
# the CPU sampler): growth is counted from after it.
fds_first=""
t_loop=$(e2e_now)
for ((i = 1; i <= cycles; i++)); do
  if ! out=$(e2e_cycle "$e2e_work/before" "$procs_before" 2>&1); then
    e2e_fail "cycle $i:"$'\n'"$out"
  fi
  [ "$i" = 1 ] && fds_first=$(e2e_idle_fds "$helper_pid")
done
fds_end=$(e2e_idle_fds "$helper_pid")
e2e_say "$cycles cycles in $(e2e_since "$t_loop") s; the helper's descriptors: $fds_start before," \
  "$fds_first after the first cycle, $fds_end after the last"
[ -n "$fds_first" ] && [ "$fds_end" -le "$fds_first" ] ||
  e2e_fail "the helper's open descriptors grew from $fds_first to $fds_end over $cycles cycles"
lab helper-pid >/dev/null 2>&1 || e2e_fail "the helper is gone"
e2e_finish
