#!/usr/bin/env bash
# The desktop app's connection controller drives the helper in the lab, as
# the lab's ordinary user in the client host (qb-connection-lab: the
# controller on the engine the app would choose, driven by commands on its
# standard input):
# - it connects to the lab's server and disconnects;
# - with the kill switch on, the helper killed and started again holds the
#   block, and the controller resumes it with exactly one connect;
# - signed out (so nothing resumes it), the held block is lifted by turning
#   the kill switch off: no block is left in the client host's rule set.
#
#   connection_lab_test.sh BUILD_DIR
set -uo pipefail
# shellcheck source=tests/e2e/lib.sh
. "$(dirname "$0")/../../../tests/e2e/lib.sh"
# shellcheck source=app/tests/connection/lab_tool.sh
. "$(dirname "$0")/lab_tool.sh"
e2e_init app_connection_lab "${1:-}"
tool=$build/app/connection/qb-connection-lab
if [ ! -x "$tool" ]; then
  echo "qb-connection-lab is not built in $build: skipped"
  exit 77
fi
e2e_lab_up
e2e_helper_start

lab_tool_start "$tool"

# Whether the client host's rule set holds the kill switch's table (read
# whole first: grep -q ending the pipe early would fail it under pipefail).
blocked() {
  local rules
  rules=$(in_client nft list ruleset) || e2e_die "nft list ruleset failed in the client host"
  grep -q '^table inet quillbarrow {' <<<"$rules"
}
connects() { grep -c 'connect requested: ' < <(e2e_helper_log_since_start) || true; }
tool_logged() { grep -cxF -- "log: $1" "$err" || true; }

wait_line 0 '^vpn disconnected' $((10 * e2e_scale)) || e2e_die "the controller did not start: $(cat "$out" "$err")"
grep -qx 'engine helper' "$out" || e2e_die "the controller did not choose the helper engine: $(shown)"

# 1. Connect and disconnect.
t0=$(e2e_now)
m=$(mark)
send connect
wait_line "$m" '^vpn connected' $((60 * e2e_scale)) || e2e_die "no connected state: $(shown) $(tail -n 5 "$err")"
e2e_say "connected in $(e2e_since "$t0") s"
wait_line "$m" '^ok connect$' $((10 * e2e_scale)) || e2e_fail "the connect did not end: $(shown)"
[ "$(connects)" = 1 ] || e2e_fail "$(connects) connect requests reached the helper, not one"
! blocked || e2e_fail "a block without the kill switch"
m=$(mark)
send disconnect
wait_line "$m" '^vpn disconnected' $((30 * e2e_scale)) || e2e_fail "no disconnected state: $(shown)"
wait_line "$m" '^ok disconnect$' $((10 * e2e_scale)) || e2e_fail "the disconnect did not end: $(shown)"

# 2. The kill switch on; the helper killed and started again holds the block;
# one connect of the controller resumes it.
send 'killswitch on'
m=$(mark)
send connect
wait_line "$m" '^vpn connected' $((60 * e2e_scale)) || e2e_die "no connected state with the kill switch: $(shown)"
wait_line "$m" '^ok connect$' $((10 * e2e_scale)) || e2e_fail "the connect did not end: $(shown)"
blocked || e2e_fail "no kill switch table while connected with the kill switch"
# The held session's own server and port: the block's door is open to them.
held_dial=$(grep -oE '^log: connect plan: [^ ]+ [^ ]+ port [0-9]+' "$err" | tail -n 1 | awk '{print $4 ":" $NF}')
[ -n "$held_dial" ] || e2e_fail "no connect plan line for the session under the kill switch: $(tail -n 5 "$err")"
m=$(mark)
lab helper-kill 2>>"$e2e_work/lab.log" || e2e_die "lab.sh helper-kill failed"
wait_line "$m" '^vpn error \(engine_missing\)' $((10 * e2e_scale)) || e2e_fail "no error for the killed helper: $(shown)"
t0=$(e2e_now)
e2e_helper_start
wait_line "$m" '^vpn reconnecting.* held needsReconnect' $((30 * e2e_scale)) ||
  e2e_fail "the restarted helper's held block did not show: $(shown)"
wait_line "$m" '^vpn connected' $((60 * e2e_scale)) || e2e_die "the held block was not resumed: $(shown)"
e2e_say "held block resumed in $(e2e_since "$t0") s after the restart began"
sleep 1 # a second connect would follow at once
[ "$(connects)" = 1 ] || e2e_fail "$(connects) connect requests reached the restarted helper, not one"
[ "$(tool_logged 'helper holds the kill switch after a restart: reconnecting')" = 1 ] ||
  e2e_fail "the resume line is not there once: $(grep -F 'helper holds' "$err")"
blocked || e2e_fail "the resumed session has no kill switch table"
resumed=$(grep -E '^log: race: the kill switch holds the traffic: ' "$err" | tail -n 1)
resumed_dial=
if [[ "$resumed" =~ ^log:\ race:\ the\ kill\ switch\ holds\ the\ traffic:\ ([^/]+)/[^:]+:([0-9]+)\  ]]; then
  resumed_dial=${BASH_REMATCH[1]}:${BASH_REMATCH[2]}
fi
[ "$resumed_dial" = "$held_dial" ] || e2e_fail "the resume did not dial the held session's $held_dial: ${resumed:-no line}"
e2e_say "resumed on the held session's $held_dial"

# 3. Signed out, nothing resumes the block; turning the kill switch off
# lifts it.
send signout
m=$(mark)
lab helper-kill 2>>"$e2e_work/lab.log" || e2e_die "lab.sh helper-kill failed"
wait_line "$m" '^vpn error \(engine_missing\)' $((10 * e2e_scale)) || e2e_fail "no error for the killed helper: $(shown)"
e2e_helper_start --listening
wait_line "$m" '^vpn reconnecting.* held needsReconnect' $((30 * e2e_scale)) ||
  e2e_die "the restarted helper's held block did not show: $(shown)"
blocked || e2e_fail "the restarted helper does not hold the block"
[ "$(connects)" = 0 ] || e2e_fail "a connect reached the helper while signed out"
m=$(mark)
send 'killswitch off'
wait_line "$m" '^vpn disconnected' $((30 * e2e_scale)) || e2e_fail "the block was not lifted: $(shown)"
[ "$(tool_logged 'kill switch turned off while it held the traffic: lifting the block')" = 1 ] ||
  e2e_fail "no lift line: $(tail -n 5 "$err")"
for ((i = 0; i < 50; i++)); do
  blocked || break
  sleep 0.1
done
! blocked || e2e_fail "the kill switch table is still in the client host's rule set"
[ "$(connects)" = 0 ] || e2e_fail "turning the kill switch off connected"

lab_tool_end
e2e_say "controller: $(shown)"
e2e_finish
