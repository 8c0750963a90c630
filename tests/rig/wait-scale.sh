# shellcheck shell=bash
# Sourced by lab.sh and the end-to-end scripts: how much longer than on a
# quiet machine with a plain build the waits for slow starts may take (a lab
# host starting, a daemon listening on its port, the helper listening and its
# warm-up). Bounds only: a wait still ends as soon as what it waits for is
# there, so a larger bound costs time only when something is broken.
#
#   qb_wait_scale [BUILD_DIR]   prints a whole factor, 1 to 4
#
# $QB_WAIT_SCALE, when set to a whole number from 1 to 20, is taken as it is.
# Otherwise: twice for a build with AddressSanitizer (the helper and the test
# programs run several times slower and start slower), twice on two
# processors or fewer (as CI's, or "taskset -c 0,1"), and twice when the
# load is above twice the processors this process may use; at most 4 times
# in all, so that a start that never comes still fails with its own message
# well within a test's time limit (a helper that never listens: 240 s).
qb_wait_scale() {
  local build=${1:-} s=1 cpus load
  case ${QB_WAIT_SCALE:-} in
    [1-9] | 1[0-9] | 20)
      echo "$QB_WAIT_SCALE"
      return 0
      ;;
  esac
  if [ -n "$build" ] && grep -qs -- '-fsanitize=[a-z,]*address' "$build/CMakeCache.txt"; then
    s=$((s * 2))
  fi
  cpus=$(nproc 2>/dev/null || echo 1)
  [ "$cpus" -gt 2 ] || s=$((s * 2))
  read -r load _ </proc/loadavg || load=0
  [ "${load%%.*}" -lt $((cpus * 2)) ] || s=$((s * 2))
  [ "$s" -le 4 ] || s=4
  echo "$s"
}
