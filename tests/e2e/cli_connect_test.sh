#!/usr/bin/env bash
# `quillbarrow connect` against the helper service in one lab, as an
# unprivileged user signed in at the lab's account stand-in (whose server
# list names the lab's server). The lab's helper walks Automatic plans, so
# a plain connect sends it a plan: it reaches connected and exits 0 with
# its plan line and keeps cli-auto.json private; with the server's port 443
# closed the plan (and the plain road of --tcp-only) goes on to another
# port; with every TCP port of the server closed the plan ends exhausted,
# the command fails and the helper is left stopped; with the server
# silent after the TCP handshake it runs into its deadline, has the helper
# disconnect and exits 9; a Ctrl+C while it waits exits 130 and leaves the
# helper disconnected and the client host as it was.
#
#   cli_connect_test.sh BUILD_DIR
set -uo pipefail
# shellcheck source=tests/e2e/lib.sh
. "$(dirname "$0")/lib.sh"
e2e_init cli-connect "${1:-}"
cli=$build/cli/quillbarrow
[ -x "$cli" ] || {
  echo "quillbarrow is not built in $build: skipped"
  exit 77
}
e2e_lab_up
e2e_helper_start

account_log=$(e2e_lab_fact QB_RIG_ACCOUNT_DIR)/requests.jsonl

# quillbarrow in the client host as the unprivileged user, signed in at the
# lab's account stand-in as the lab user; its standard error goes to FILE.
qbc() {
  local err=$1
  shift
  lab quillbarrow --user "$e2e_uid" --lab-account "$@" 2>"$err"
}

# The server takes TCP handshakes but drops every packet with data: the
# races still find it, the VPN session never comes up.
server_silent() {
  lab exec server nft -f - <<EOF || e2e_die "nft on the server failed"
table inet qbcli
delete table inet qbcli
table inet qbcli {
  chain input {
    type filter hook input priority -10; policy accept;
    iifname "eth0" meta l4proto tcp ip length > 120 drop
  }
}
EOF
}
server_port_closed() {
  lab exec server nft -f - <<EOF || e2e_die "nft on the server failed"
table inet qbcli
delete table inet qbcli
table inet qbcli {
  chain input {
    type filter hook input priority -10; policy accept;
    iifname "eth0" tcp dport 443 reject with tcp reset
  }
}
EOF
}
server_all_closed() {
  lab exec server nft -f - <<EOF || e2e_die "nft on the server failed"
table inet qbcli
delete table inet qbcli
table inet qbcli {
  chain input {
    type filter hook input priority -10; policy accept;
    iifname "eth0" ip daddr 192.0.2.1 meta l4proto tcp reject with tcp reset
  }
}
EOF
}
server_open() { lab exec server nft delete table inet qbcli 2>/dev/null || true; }

# The pid of the quillbarrow process under the background job PID.
cli_pid_under() {
  local pid=$1 child
  for child in $(pgrep -P "$pid"); do
    if [ "$(cat "/proc/$child/comm" 2>/dev/null)" = quillbarrow ]; then
      echo "$child"
      return 0
    fi
    cli_pid_under "$child" && return 0
  done
  return 1
}

# Waits at most SECONDS for TEXT in FILE.
wait_text() {
  local file=$1 text=$2 limit=$3 i
  for ((i = 0; i < limit * 20; i++)); do
    grep -qF -- "$text" "$file" 2>/dev/null && return 0
    sleep 0.05
  done
  return 1
}

disconnected_again() {
  local what=$1
  qb wait disconnected 60 >/dev/null || e2e_fail "$what: the helper did not end disconnected: $(qb status)"
}

e2e_snapshot "$e2e_work/before"

# --- connect, the summary, disconnect ---------------------------------------
t0=$(e2e_now)
out=$(qbc "$e2e_work/err1" connect --no-mtu-test --timeout 60)
rc=$?
e2e_say "connected in $(e2e_since "$t0") s"
[ "$rc" = 0 ] || e2e_fail "connect exited $rc: $(cat "$e2e_work/err1")"
grep -q '^Plan: buc-1 192.0.2.1 port 443, 8×, half, 1 s, MTU 1400 (Auto plan: tcp.primary > .*, directory lab-1)$' \
  "$e2e_work/err1" || e2e_fail "no plan line for the listed server: $(cat "$e2e_work/err1")"
grep -q 'Warning' "$e2e_work/err1" && e2e_fail "a warning after a checked sign-in: $(cat "$e2e_work/err1")"
for path in /api_login.php /api/servers; do
  grep -qF "\"$path\"" "$account_log" || e2e_fail "the account service saw no $path"
done
case $out in
  "Connected to Romania "[12]" (192.0.2.1:443)."$'\n'"Kill switch off; DNS: Quillbarrow protected DNS.") ;;
  *) e2e_fail "connect printed: $out" ;;
esac
auto_state=${QB_RIG_CLI_HOME:-/var/lib/qb-lab-home/$e2e_uid}/.local/state/quillbarrow/cli-auto.json
mode=$(lab exec client stat -c %a "$auto_state" 2>/dev/null)
[ "$mode" = 600 ] || e2e_fail "cli-auto.json: mode '${mode}', not 600"
lab exec client grep -q '"user":"[0-9a-f]\{32\}"' "$auto_state" ||
  e2e_fail "cli-auto.json keeps no account scope: $(lab exec client cat "$auto_state" 2>&1)"
status=$(qb status)
case $status in
  "connected server=buc-"[12]" "*) ;;
  *) e2e_fail "status after connect: $status" ;;
esac
qbc "$e2e_work/err1d" disconnect >/dev/null || e2e_fail "disconnect failed: $(cat "$e2e_work/err1d")"
disconnected_again "the first connect"

# --- port 443 closed: another port ------------------------------------------
server_port_closed
out=$(qbc "$e2e_work/err2a" connect --no-mtu-test --timeout 60)
rc=$?
[ "$rc" = 0 ] || e2e_fail "an Automatic connect with 443 closed exited $rc: $(cat "$e2e_work/err2a")"
port=$(sed -n '1s/^Connected to .* (192\.0\.2\.1:\([0-9]*\))\.$/\1/p' <<<"$out")
{ [ -n "$port" ] && [ "$port" != 443 ]; } || e2e_fail "with 443 closed the plan's session is on '${port}': $out"
e2e_say "with 443 closed, the plan: port $port"
qbc "$e2e_work/err2ad" disconnect >/dev/null || e2e_fail "disconnect failed: $(cat "$e2e_work/err2ad")"
disconnected_again "the plan on another port"

# --tcp-only keeps the client's own race and port walk
out=$(qbc "$e2e_work/err2" --json connect --tcp-only --no-mtu-test --timeout 60)
rc=$?
server_open
[ "$rc" = 0 ] || e2e_fail "connect with 443 closed exited $rc: $(cat "$e2e_work/err2")"
grep -q '(Automatic reference profile)$' "$e2e_work/err2" ||
  e2e_fail "--tcp-only sent a plan: $(cat "$e2e_work/err2")"
port=$(sed -n 's/.*"port":\([0-9]*\).*/\1/p' <<<"$out")
{ [ -n "$port" ] && [ "$port" != 443 ]; } || e2e_fail "with 443 closed the session is on port '${port}': $out"
e2e_say "with 443 closed: port $port"
qbc "$e2e_work/err2d" disconnect >/dev/null || e2e_fail "disconnect failed: $(cat "$e2e_work/err2d")"
disconnected_again "the connect on another port"

# --- every TCP port closed: the plan ends exhausted -------------------------
server_all_closed
t0=$(e2e_now)
qbc "$e2e_work/err5" connect --no-mtu-test >/dev/null
rc=$?
server_open
e2e_say "the exhausted plan ended after $(e2e_since "$t0") s with exit $rc"
case $rc in
  0 | 9) e2e_fail "every port closed: exit $rc: $(cat "$e2e_work/err5")" ;;
esac
grep -q '^quillbarrow: ' "$e2e_work/err5" || e2e_fail "no failure message: $(cat "$e2e_work/err5")"
# The helper stops with the plan's error: nothing runs, nothing to undo.
status=$(qb status)
case $status in
  "error "* | disconnected*) ;;
  *) e2e_fail "after the exhausted plan the helper is $status" ;;
esac

# --- a silent server: the deadline, a disconnect, exit 9 --------------------
# (shorter than the helper's own attempt, about 11 s, so that the disconnect
# meets a session still coming up)
server_silent
t0=$(e2e_now)
qbc "$e2e_work/err3" connect --no-mtu-test --timeout 8 >/dev/null
rc=$?
e2e_say "the deadline came after $(e2e_since "$t0") s"
[ "$rc" = 9 ] || e2e_fail "a silent server: exit $rc, not 9: $(cat "$e2e_work/err3")"
grep -qF "quillbarrow: not connected after 8 s (waiting for the tunnel); stopped" "$e2e_work/err3" ||
  e2e_fail "no time-out message: $(cat "$e2e_work/err3")"
disconnected_again "the time-out"

# --- Ctrl+C while waiting: exit 130, disconnected, nothing left -------------
# (the server is still silent: the connect waits until interrupted)
qbc "$e2e_work/err4" connect --no-mtu-test --timeout 60 >/dev/null &
job=$!
if wait_text "$e2e_work/err4" "Connecting to " 30; then
  pid=$(cli_pid_under "$job") || e2e_fail "no quillbarrow process under $job"
  [ -z "${pid:-}" ] || kill -INT "$pid"
else
  e2e_fail "the connect did not start: $(cat "$e2e_work/err4")"
  kill -INT "$(cli_pid_under "$job")" 2>/dev/null
fi
wait "$job"
rc=$?
server_open
[ "$rc" = 130 ] || e2e_fail "Ctrl+C: exit $rc, not 130: $(cat "$e2e_work/err4")"
grep -qF "quillbarrow: interrupted; disconnected" "$e2e_work/err4" ||
  e2e_fail "no interrupt message: $(cat "$e2e_work/err4")"
disconnected_again "Ctrl+C"
e2e_snapshot "$e2e_work/after"
e2e_same "$e2e_work/before" "$e2e_work/after" "after the connects"

e2e_finish
