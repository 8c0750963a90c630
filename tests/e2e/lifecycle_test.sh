#!/usr/bin/env bash
# A session's life with the helper service in the lab's client host, driven
# by qbctl as an unprivileged user: connect, status, disconnect; a reconnect
# after the VPN server was killed and started again; a wrong password that
# ends with the authentication error. After every disconnect the client
# host's routes, rules, addresses, rule set and resolver file are byte for
# byte what they were before the connect, and no process is left.
#
#   lifecycle_test.sh BUILD_DIR
set -uo pipefail
# shellcheck source=tests/e2e/lib.sh
. "$(dirname "$0")/lib.sh"
e2e_init lifecycle "${1:-}"
e2e_lab_up
e2e_helper_start

connect() { qbu connect --entries "buc-1=$QB_RIG_SERVER_ADDR" >/dev/null; }

# Disconnects as the user and checks that the host is as before.
disconnect_and_compare() {
  local before=$1 procs_before=$2 what=$3
  qbu disconnect >/dev/null || e2e_fail "$what: disconnect refused"
  qb wait disconnected 60 >/dev/null || e2e_fail "$what: no disconnected state"
  e2e_snapshot "$e2e_work/after"
  e2e_same "$before" "$e2e_work/after" "after $what"
  local procs
  procs=$(e2e_processes)
  [ "$procs" = "$procs_before" ] ||
    e2e_fail "$what: processes differ:"$'\n'"$(diff <(echo "$procs_before") <(echo "$procs"))"
}

e2e_snapshot "$e2e_work/before"
procs_before=$(e2e_processes)

# --- connect, status, disconnect ---------------------------------------------
t0=$(e2e_now)
connect || e2e_die "the helper refused the connect"
qb wait connected 90 >/dev/null || e2e_die "no connected state: $(qb status)"
e2e_say "connected in $(e2e_since "$t0") s"
status=$(qb status)
case $status in
  "connected server=buc-1 "*" err=null") ;;
  *) e2e_fail "status while connected: $status" ;;
esac
in_client busybox ping -c 1 -W 3 "$QB_RIG_TUNNEL_GATEWAY" >/dev/null ||
  e2e_fail "the tunnel's gateway does not answer"
e2e_snapshot "$e2e_work/connected"
cmp -s "$e2e_work/before" "$e2e_work/connected" && e2e_fail "the snapshot shows no trace of the session"
disconnect_and_compare "$e2e_work/before" "$procs_before" "a disconnect"
status=$(qb status)
case $status in
  "disconnected server=null since=null in=0 out=0 "*) ;;
  *) e2e_fail "status after the disconnect: $status" ;;
esac

# --- the server is killed and started again: the session comes back -------
connect || e2e_die "the helper refused the second connect"
qb wait connected 90 >/dev/null || e2e_die "no connected state for the second connect"
lab server-kill 2>>"$e2e_work/lab.log" || e2e_die "lab.sh server-kill failed"
t0=$(e2e_now)
if ! qb wait reconnecting 60 >/dev/null; then
  e2e_fail "no reconnecting state after the server was killed: $(qb status)"
fi
e2e_say "reconnecting $(e2e_since "$t0") s after the server was killed"
lab server-start 2>>"$e2e_work/lab.log" || e2e_die "lab.sh server-start failed"
t0=$(e2e_now)
if qb wait connected 90 >/dev/null; then
  e2e_say "connected again $(e2e_since "$t0") s after the server was back"
  in_client busybox ping -c 1 -W 3 "$QB_RIG_TUNNEL_GATEWAY" >/dev/null ||
    e2e_fail "the tunnel's gateway does not answer after the reconnect"
else
  e2e_fail "the session did not come back after the server did: $(qb status)"
fi
disconnect_and_compare "$e2e_work/before" "$procs_before" "a disconnect after the reconnect"

# --- a wrong password ----------------------------------------------------------
QB_PASS=not-the-password connect || e2e_die "the helper refused the connect with a wrong password"
if line=$(qb wait error 90); then
  e2e_say "wrong password: $line"
  case $line in
    *" err=auth_failed "*) ;;
    *) e2e_fail "the error is not the authentication error: $line" ;;
  esac
else
  e2e_fail "no error state for a wrong password: $(qb status)"
fi
e2e_snapshot "$e2e_work/after"
e2e_same "$e2e_work/before" "$e2e_work/after" "after the failed login"
procs=$(e2e_processes)
[ "$procs" = "$procs_before" ] ||
  e2e_fail "failed login: processes differ:"$'\n'"$(diff <(echo "$procs_before") <(echo "$procs"))"

e2e_finish
