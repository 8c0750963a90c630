#!/usr/bin/env bash
# Soak (not run in CI): N connect/disconnect cycles (default 1000) with the
# helper service in a lab of its own, as the cycle test does them. Prints the
# cycles run, the failed ones, and the helper's open descriptors and resident
# memory at the start and at the end; a line every 50 cycles on the way.
#
#   tests/e2e/soak.sh BUILD_DIR [N]
#
# Exit code: 0 when every cycle passed, 1 otherwise, 77 when not root or the
# helper is not built.
set -uo pipefail
# shellcheck source=tests/e2e/lib.sh
. "$(dirname "$0")/lib.sh"
e2e_init soak "${1:-}"
cycles=${2:-1000}
case $cycles in '' | *[!0-9]*) e2e_die "N must be a number of cycles, not: $cycles" ;; esac
e2e_lab_up
e2e_helper_start

e2e_snapshot "$e2e_work/before"
procs_before=$(e2e_processes)
fds_start=$(e2e_idle_fds "$helper_pid")
rss_start=$(e2e_helper_rss "$helper_pid")
e2e_say "start: descriptors $fds_start, resident memory $rss_start kB"

failed=0
ran=0
t_loop=$(e2e_now)
for ((i = 1; i <= cycles; i++)); do
  if ! lab helper-pid >/dev/null 2>&1; then
    e2e_fail "the helper is gone before cycle $i"
    break
  fi
  ran=$i
  if ! out=$(e2e_cycle "$e2e_work/before" "$procs_before" 2>&1); then
    failed=$((failed + 1))
    echo "cycle $i failed:"$'\n'"$out" >&2
  fi
  if ((i % 50 == 0)); then
    e2e_say "$i cycles, $failed failed, descriptors $(e2e_helper_fds "$helper_pid")," \
      "resident memory $(e2e_helper_rss "$helper_pid") kB, $(e2e_since "$t_loop") s"
  fi
done
fds_end=$(e2e_idle_fds "$helper_pid" 2>/dev/null || echo gone)
rss_end=$(e2e_helper_rss "$helper_pid" 2>/dev/null || echo gone)
echo "cycles: $ran"
echo "failures: $failed"
echo "descriptors: $fds_start at the start, $fds_end at the end"
echo "resident memory: $rss_start kB at the start, $rss_end kB at the end"
e2e_say "$ran cycles in $(e2e_since "$t_loop") s"
[ "$failed" = 0 ] || e2e_fail "$failed of $ran cycles failed"
e2e_finish
