#!/usr/bin/env bash
# The helper service is killed (SIGKILL) while a session is up, 20 times in a
# row, 10 times with the kill switch and 10 without, and started again. Each
# time the client host must end as a restart promises:
# - without the kill switch: no route, rule, address, rule set or resolver
#   entry of the session left (byte for byte the state before the connect);
# - with it: the same, except that the block is back (the kill switch table
#   as it was while connected) and the status asks for a reconnect.
# Prints "crash restore: N of 20" and passes only with 20.
#
#   crash_restore_test.sh BUILD_DIR
#   QB_E2E_CRASH_ROUNDS=N   fewer or more rounds (while working on it)
set -uo pipefail
# shellcheck source=tests/e2e/lib.sh
. "$(dirname "$0")/lib.sh"
e2e_init crash-restore "${1:-}"
rounds=${QB_E2E_CRASH_ROUNDS:-20}
e2e_lab_up
e2e_helper_start

# A restarted helper ends the VPN client service its predecessor left and
# starts its own, which makes its adapter anew while the helper already
# serves: the adapter's own two lines (its number, flags and MAC) are left
# out of the comparison. An address left on it would still show.
snapshot() {
  e2e_snapshot "$1.raw"
  awk '/^[0-9]+: vpn_vpn:/ { skip = 1; next } skip && /^    link\// { skip = 0; next } { skip = 0; print }' \
    "$1.raw" >"$1"
}

snapshot "$e2e_work/before"

# The kill switch's table from a snapshot ("table inet quillbarrow {" to its
# closing brace); the helper's other table (the management port guard) is
# compared with the rest.
block_of() { awk '/^table inet quillbarrow \{/ { on = 1 } on { print } on && /^\}/ { on = 0 }' "$1"; }
without_block() { awk '/^table inet quillbarrow \{/ { on = 1 } !on { print } on && /^\}/ { on = 0 }' "$1"; }

# One round: connect, kill, restart, check. Prints what went wrong, if
# anything, and fails then.
round() {
  local ks=$1 args=(connect --entries "buc-1=$QB_RIG_SERVER_ADDR")
  [ "$ks" = 1 ] && args+=(--kill-switch)
  qbu "${args[@]}" >/dev/null || {
    echo "the helper refused the connect"
    return 1
  }
  qb wait connected 90 >/dev/null || {
    echo "no connected state: $(qb status)"
    return 1
  }
  snapshot "$e2e_work/connected"
  if [ "$ks" = 1 ] && [ -z "$(block_of "$e2e_work/connected")" ]; then
    echo "no kill switch table while connected with the kill switch"
    return 1
  fi
  lab helper-kill 2>>"$e2e_work/lab.log" || {
    echo "lab.sh helper-kill failed"
    return 1
  }
  # Recovery ends before the helper listens: the host is as it will stay.
  e2e_helper_start --listening
  local status bad=0
  status=$(qb status)
  snapshot "$e2e_work/after"
  if [ "$ks" = 1 ]; then
    case $status in
      "reconnecting "*" held=1 needsReconnect=1") ;;
      *)
        echo "status after the restart: $status"
        bad=1
        ;;
    esac
    if ! cmp -s <(block_of "$e2e_work/connected") <(block_of "$e2e_work/after"); then
      echo "the kill switch table is not the one of the session:"
      diff -u <(block_of "$e2e_work/connected") <(block_of "$e2e_work/after") | sed 's/^/    /'
      bad=1
    fi
    if ! cmp -s <(without_block "$e2e_work/before") <(without_block "$e2e_work/after"); then
      echo "the session left (beside the block):"
      diff -u <(without_block "$e2e_work/before") <(without_block "$e2e_work/after") | sed 's/^/    /'
      bad=1
    fi
  else
    case $status in
      "disconnected "*" err=null") ;;
      *)
        echo "status after the restart: $status"
        bad=1
        ;;
    esac
    if ! cmp -s "$e2e_work/before" "$e2e_work/after"; then
      echo "the session left:"
      diff -u "$e2e_work/before" "$e2e_work/after" | sed 's/^/    /'
      bad=1
    fi
  fi
  if e2e_log_has "unhandled error"; then
    echo "the restarted helper logged: $(e2e_helper_log_since_start | grep "unhandled error" | head -n 3)"
    bad=1
  fi
  return "$bad"
}

passed=0
for ((i = 1; i <= rounds; i++)); do
  ks=$((i % 2 == 0))
  t0=$(e2e_now)
  if out=$(round "$ks" 2>&1); then
    passed=$((passed + 1))
    e2e_say "round $i (kill switch $([ "$ks" = 1 ] && echo on || echo off)): restored in $(e2e_since "$t0") s"
  else
    e2e_fail "round $i (kill switch $([ "$ks" = 1 ] && echo on || echo off)):"$'\n'"$out"
  fi
done
echo "crash restore: $passed of $rounds"

# The user disconnects: the held block is lifted and the host is as before.
qbu disconnect >/dev/null || e2e_fail "the disconnect after the rounds was refused"
qb wait disconnected 60 >/dev/null || e2e_fail "no disconnected state after the rounds: $(qb status)"
snapshot "$e2e_work/after"
e2e_same "$e2e_work/before" "$e2e_work/after" "after the last disconnect"

e2e_finish
