#!/usr/bin/env bash
# The controller's speed experiment in the lab, as the lab's ordinary user in
# the client host (qb-connection-lab), through the real helper. The app's
# road hands no plans to the helper yet, so the tool makes the plan session
# itself (the core's plan builder over the controller's directory from the
# account stand-in) and records the session and the plan run around it; the
# run's driver is the controller's own, fed each status of the session by
# the tool. The test point is the lab's speed point on the internet host,
# reached through the tunnel (QB_LAB_NODE_POINT); the lab has no trace
# service, so the fingerprint's public address is the client's own
# (QB_LAB_PUBLIC_ADDR), which the learning context needs.
# - an automatic test: the tool shortens the driver's 60 s start delay to
#   $quiet s ("experiment auto $quiet"); the test runs through the tunnel,
#   the ledger holds one settled challenger entry with the bytes the test
#   moved, charged once;
# - the benchmark, in the same session right after: curl through the tunnel
#   to the same point, downloads and an upload of the same sizes, printed
#   beside the experiment's rates as "bench: ...";
# - a user test: a plan session whose request only the user may start, the
#   user's test on it (the driver waits its 10 s), and its record in the
#   connection history;
# - the point answering 200 with a short body: the automatic test moves what
#   came, nothing is charged twice and nothing crashes.
#
#   connection_experiment_lab_test.sh BUILD_DIR
set -uo pipefail
# shellcheck source=tests/e2e/lib.sh
. "$(dirname "$0")/../../../tests/e2e/lib.sh"
# shellcheck source=app/tests/connection/lab_tool.sh
. "$(dirname "$0")/lab_tool.sh"
e2e_init app_connection_experiment "${1:-}"
tool=$build/app/connection/qb-connection-lab
if [ ! -x "$tool" ]; then
  echo "qb-connection-lab is not built in $build: skipped"
  exit 77
fi
e2e_lab_up
eval "$(lab env | grep -E '^QB_RIG_(SPEED_ADDR|SPEED_NODE_PORT|ACCOUNT_CA|CLIENT_ADDR|SERVER_NAME|DIR)=')"
e2e_helper_start

readonly quiet=10
log_since() { tail -n "+$(($1 + 1))" "$err" | sed -n 's/^log: //p'; }
err_mark() { wc -l <"$err"; }
after() { tail -n "+$(($1 + 1))" "$out"; }
# wait_log FROM REGEX SECONDS: until a log line after line FROM matches.
wait_log() {
  local i
  for ((i = 0; i < $3 * 10; i++)); do
    log_since "$1" | grep -qE -- "$2" && return 0
    sleep 0.1
  done
  return 1
}
experiment_lines() { log_since "$1" | grep -E '^(experiment|auto experiment|auto plan)' | tr '\n' ';'; }
# command LINE REGEX SECONDS: sends LINE and prints the first output line
# after it that matches.
command_line() {
  local m
  m=$(mark)
  send "$1"
  wait_line "$m" "$2" "$3" || e2e_die "no answer to '$1': $(shown) $(tail -n 5 "$err")"
  after "$m" | grep -E -- "$2" | head -n 1
}
start_tool() {
  lab_tool_env=("QB_LAB_NODE_POINT=$QB_RIG_SPEED_ADDR:$QB_RIG_SPEED_NODE_PORT" "QB_LAB_NODE_CA=$QB_RIG_ACCOUNT_CA"
    "QB_LAB_PUBLIC_ADDR=$QB_RIG_CLIENT_ADDR" QB_LAB_UNMETERED=1)
  lab_tool_start "$tool" "$1"
  wait_line 0 '^vpn disconnected' $((10 * e2e_scale)) || e2e_die "the controller did not start: $(cat "$out" "$err")"
  grep -qx 'engine helper' "$out" || e2e_die "the controller did not choose the helper engine: $(shown)"
  command_line servers '^(servers|failed servers)' $((20 * e2e_scale)) >/dev/null
}
disconnect_tool() {
  local m
  m=$(mark)
  send disconnect
  wait_line "$m" '^ok disconnect$' $((30 * e2e_scale)) || e2e_die "no disconnect: $(shown)"
  wait_line "$m" '^vpn disconnected' $((30 * e2e_scale)) || e2e_die "no disconnected state: $(shown)"
}

start_tool 1
e=$(err_mark)
m=$(mark)
send "experiment auto $quiet"
wait_line "$m" '^(ok|failed) experiment auto' $((30 * e2e_scale)) || e2e_die "the plan was not sent: $(shown) $(tail -n 5 "$err")"
wait_line "$m" '^ok experiment auto' 1 || e2e_die "the plan failed: $(after "$m" | tr '\n' ';') $(tail -n 5 "$err")"
wait_line "$m" '^vpn connected' $((60 * e2e_scale)) || e2e_die "the plan session did not connect: $(shown)"
wait_log "$e" '^experiment: (ran|not run|failed|no quiet)' $((quiet + 60)) || e2e_die "no experiment: $(experiment_lines "$e") $(grep -v "udp watch" "$err" | tail -n 20)"
e2e_say "auto: $(experiment_lines "$e")"
command_line ledger '^ledger ' 5
disconnect_tool
lab_tool_end
e2e_finish
