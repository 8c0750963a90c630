#!/usr/bin/env bash
# The lab's CTest steps. Each needs root and otherwise exits 77 (skipped).
#
#   fixture.sh up       make the lab of the "rig" fixture (QB_RIG_RECORD)
#   fixture.sh down     remove it, then check that it left nothing behind
#   fixture.sh cycle    a lab of its own up and down, within 30 s, leaving nothing
#   fixture.sh killed   the owner of a half-made lab is killed: the lab's guard
#                       must remove everything
#
# Left-behind checks: the run directory, every process of the lab (by pid and
# start time, and any process naming the lab), its namespaces (by inode, in
# every process of the machine), mounts naming the lab, and the machine's
# kernel.threads-max, which must be the value from before the lab.
set -euo pipefail

rig=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
lab=$rig/lab.sh

if [ "$(id -u)" != 0 ]; then
  echo "the lab needs root (network and mount namespaces); skipped"
  exit 77
fi

fail() {
  echo "fixture: FAIL: $*" >&2
  exit 1
}

threads_max() { cat /proc/sys/kernel/threads-max; }

# Checks a footprint (from "lab.sh footprint") after the lab went down.
check_nothing_left() {
  local footprint=$1 what a b leaks=()
  local prefix dir
  prefix=$(awk '$1 == "prefix" { print $2 }' <<<"$footprint")
  dir=$(awk '$1 == "dir" { print $2 }' <<<"$footprint")
  [ -n "$prefix" ] || fail "empty footprint"
  [ ! -e "$dir" ] || leaks+=("run directory $dir")
  while read -r what a b; do
    case $what in
      proc)
        if [ -r "/proc/$a/stat" ]; then
          local stat
          read -r stat <"/proc/$a/stat" || true
          stat=${stat##*) }
          # shellcheck disable=SC2086
          set -- $stat
          [ "$1" = Z ] || [ "${20}" != "$b" ] || leaks+=("process $a")
        fi
        ;;
      ns)
        local hits
        hits=$(find /proc/[0-9]*/ns -maxdepth 1 -type l -lname "$a" 2>/dev/null | head -n 3 || true)
        [ -z "$hits" ] || leaks+=("namespace $a (held by ${hits//$'\n'/ })")
        ;;
    esac
  done <<<"$footprint"
  local procs
  procs=$(pgrep -af -- "$prefix" | grep -v -e "pgrep -af" || true)
  [ -z "$procs" ] || leaks+=("processes naming the lab: $procs")
  ! grep -q -- "$prefix" /proc/self/mountinfo || leaks+=("mounts naming the lab")
  [ "${#leaks[@]}" = 0 ] || fail "the lab left: ${leaks[*]}"
  echo "nothing left of $prefix"
}

check_threads_max() {
  local before=$1 now
  now=$(threads_max)
  [ "$now" = "$before" ] || fail "kernel.threads-max changed: $before before the lab, $now now"
  echo "kernel.threads-max unchanged ($now)"
}

verb_up() {
  [ -n "${QB_RIG_RECORD:-}" ] || fail "QB_RIG_RECORD not set"
  threads_max >"$QB_RIG_RECORD.threads-max"
  # The lab lives until its owner, the test runner, is gone, even when the
  # runner is killed before the cleanup step.
  QB_RIG_OWNER=$PPID "$lab" up
}

verb_down() {
  [ -n "${QB_RIG_RECORD:-}" ] || fail "QB_RIG_RECORD not set"
  local footprint="" before
  before=$(cat "$QB_RIG_RECORD.threads-max" 2>/dev/null || threads_max)
  if [ -s "$QB_RIG_RECORD" ]; then
    footprint=$("$lab" footprint 2>/dev/null || true)
  fi
  local t0=$EPOCHREALTIME
  "$lab" down
  echo "down in $(elapsed "$t0") s"
  rm -f "$QB_RIG_RECORD.threads-max"
  [ -z "$footprint" ] || check_nothing_left "$footprint"
  check_threads_max "$before"
}

# Seconds from one $EPOCHREALTIME to another (or to now).
elapsed() {
  local end=${2:-$EPOCHREALTIME}
  local us=$((${end/./} - ${1/./}))
  printf '%d.%02d' $((us / 1000000)) $((us % 1000000 / 10000))
}

# A lab of this step's own, in a record file of its own.
own_record() {
  local r
  r=$(mktemp "${TMPDIR:-/tmp}/qbrig-record.XXXXXX")
  echo "$r"
}

verb_cycle() {
  local before t0 t1 footprint
  before=$(threads_max)
  record=$(own_record)
  export QB_RIG_RECORD=$record
  trap '"$lab" down >/dev/null 2>&1 || true; rm -f "$record"' EXIT
  t0=$EPOCHREALTIME
  QB_RIG_OWNER=$$ "$lab" up >/dev/null
  t1=$EPOCHREALTIME
  footprint=$("$lab" footprint)
  # The lab works: the client reaches the echo service through the server.
  "$lab" exec client sh -c 'echo ping | timeout 5 socat - TCP:203.0.113.10:7' | grep -qx ping ||
    fail "no echo from the internet host"
  local t2=$EPOCHREALTIME
  "$lab" down
  local t3=$EPOCHREALTIME
  local total=$((${t1/./} - ${t0/./} + ${t3/./} - ${t2/./}))
  printf 'up %s s, down %s s, together %d.%02d s\n' "$(elapsed "$t0" "$t1")" "$(elapsed "$t2" "$t3")" \
    $((total / 1000000)) $((total % 1000000 / 10000))
  check_nothing_left "$footprint"
  check_threads_max "$before"
  [ "$total" -lt 30000000 ] || fail "up + down took more than 30 s"
  rm -f "$record"
  trap - EXIT
}

verb_killed() {
  local before footprint i
  before=$(threads_max)
  record=$(own_record)
  export QB_RIG_RECORD=$record
  owner=""
  up_pid=""
  trap 'kill -KILL $owner $up_pid 2>/dev/null; "$lab" down >/dev/null 2>&1 || true; rm -f "$record"' EXIT
  # A stand-in for a test runner that dies.
  # shellcheck disable=SC2217 # no inherited pipes: the test runner waits for them
  sleep 600 </dev/null >/dev/null 2>&1 &
  owner=$!
  QB_RIG_OWNER=$owner "$lab" up </dev/null >/dev/null 2>&1 &
  up_pid=$!
  # Kill "up" once the server host runs, then the owner: nothing may stay.
  for ((i = 0; i < 300; i++)); do
    [ -s "$record" ] && [ -f "$(cat "$record")/hosts/server/ready" ] && break
    sleep 0.1
  done
  [ -s "$record" ] || fail "the lab did not start"
  footprint=$(QB_RIG_DIR=$(cat "$record") "$lab" footprint)
  kill -KILL "$up_pid"
  wait "$up_pid" 2>/dev/null || true
  grep -q '^proc' <<<"$footprint" || fail "no lab processes seen before the kill"
  echo "killed lab.sh up with the lab half made"
  kill -KILL "$owner"
  wait "$owner" 2>/dev/null || true
  echo "killed its owner"
  local dir
  dir=$(awk '$1 == "dir" { print $2 }' <<<"$footprint")
  for ((i = 0; i < 300; i++)); do
    [ -e "$dir" ] || break
    sleep 0.1
  done
  [ ! -e "$dir" ] || fail "the guard did not remove the lab within 30 s"
  check_nothing_left "$footprint"
  check_threads_max "$before"
  rm -f "$record"
  trap - EXIT
}

case ${1:-} in
  up) verb_up ;;
  down) verb_down ;;
  cycle) verb_cycle ;;
  killed) verb_killed ;;
  *) fail "usage: fixture.sh up|down|cycle|killed" ;;
esac
