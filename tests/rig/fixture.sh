#!/usr/bin/env bash
# The lab's CTest steps. Each needs root and otherwise exits 77 (skipped).
#
#   fixture.sh up       make the lab of the "rig" fixture (QB_RIG_RECORD)
#   fixture.sh down     remove it, then check that it left nothing behind
#   fixture.sh cycle    a lab of its own up and down, within 30 s, leaving nothing
#   fixture.sh killed   the owner of a half-made lab is killed: the lab's guard
#                       must remove everything
#   fixture.sh places   labs whose build folder and run directory lie under the
#                       folders the hosts cover (/var, /tmp, /run), one build
#                       folder named through a symlink: the client host sees
#                       and writes the very same folders as the machine
#
# Left-behind checks: the run directory, every process of the lab (by pid and
# start time, and any process naming the lab), its namespaces (by inode, in
# every process of the machine), mounts naming the lab, and the machine's
# kernel.threads-max, which must be the value from before the lab.
set -euo pipefail

rig=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd -P)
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

# "device:inode" of a folder as this mount namespace sees it.
identity() { stat -L -c '%d:%i' "$1"; }

# One lab with the build folder BUILD (as the caller names it) and the run
# directory under BASE: the build folder, the checkout and the run directory
# are the machine's own inside the client host, and a file the host writes
# into the build folder (as the helper writes its log) is read from outside,
# and the other way round.
check_place() {
  local what=$1 build=$2 base=$3 before footprint run real token inside
  before=$(threads_max)
  record=$(own_record)
  export QB_RIG_RECORD=$record
  QB_RIG_OWNER=$$ QB_RIG_BASE=$base QB_RIG_BUILD=$build "$lab" up >/dev/null 2>"$record.log" ||
    fail "$what: the lab did not come up: $(tail -n 5 "$record.log")"
  footprint=$("$lab" footprint)
  run=$(cat "$record")
  # shellcheck disable=SC1091 # made by "up"
  real=$(. "$run/lab.env" && printf '%s' "$QB_RIG_BUILD")
  [ "$real" = "$(cd "$build" && pwd -P)" ] || fail "$what: the lab records $real for $build"
  local p
  for p in "$real" "$rig" "$run"; do
    inside=$("$lab" exec client stat -L -c '%d:%i' "$p") || fail "$what: $p is missing in the client host"
    [ "$inside" = "$(identity "$p")" ] || fail "$what: the client host sees another $p ($inside, not $(identity "$p"))"
  done
  token=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')
  # shellcheck disable=SC2016 # expanded in the client host
  "$lab" exec client sh -c 'echo "$1" >"$2/probe.from-client"' probe "$token" "$real"
  [ "$(cat "$build/probe.from-client" 2>/dev/null)" = "$token" ] ||
    fail "$what: a file the client host wrote into $real is not there outside"
  echo "$token" >"$build/probe.from-machine"
  [ "$("$lab" exec client cat "$real/probe.from-machine")" = "$token" ] ||
    fail "$what: the client host does not see a file written outside into $real"
  "$lab" exec client test -x "$rig/lab.sh" || fail "$what: the checkout's scripts are missing in the client host"
  "$lab" down 2>/dev/null
  check_nothing_left "$footprint"
  check_threads_max "$before"
  rm -f "$record" "$record.log"
  echo "$what: the client host writes and reads the machine's folders"
}

verb_places() {
  # Globals: the exit trap reads them.
  var_dir=$(mktemp -d /var/tmp/qbrig-place.XXXXXX)
  tmp_dir=$(mktemp -d /tmp/qbrig-place.XXXXXX)
  run_dir=$(mktemp -d /run/qbrig-place.XXXXXX)
  link=$tmp_dir.link
  trap '"$lab" down >/dev/null 2>&1 || true; rm -rf "$var_dir" "$tmp_dir" "$run_dir" "$link" "${record:-}" "${record:-}.log"' EXIT
  mkdir "$var_dir/build" "$var_dir/runs" "$tmp_dir/build"
  # Named through a symlink that lies under /tmp, which the hosts cover
  # with a /tmp of their own: the lab goes by the folder it leads to.
  ln -s "$var_dir/build" "$link"
  check_place "build folder under /var/tmp through a symlink, run directory under /tmp" \
    "$link" "$tmp_dir"
  check_place "build folder under /tmp, run directory under /run" "$tmp_dir/build" "$run_dir"
  check_place "build folder and run directory under /var/tmp" "$var_dir/build" "$var_dir/runs"
}

case ${1:-} in
  up) verb_up ;;
  places) verb_places ;;
  down) verb_down ;;
  cycle) verb_cycle ;;
  killed) verb_killed ;;
  *) fail "usage: fixture.sh up|down|cycle|killed|places" ;;
esac
