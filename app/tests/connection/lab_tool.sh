# shellcheck shell=bash
# shellcheck disable=SC2154 # e2e_work, e2e_lab, e2e_uid: tests/e2e/lib.sh
# qb-connection-lab in the lab's client host as the lab's ordinary user,
# driven through a pipe (sourced by the lab checks, after tests/e2e/lib.sh
# and e2e_helper_start):
#
#   lab_tool_start TOOL [N] starts it; its output in $out, its log in $err
#                           (lab[N].out, lab[N].err: N tells runs apart);
#                           NAME=VALUE words of the array lab_tool_env are
#                           exported to it, and the array lab_tool_wrap is
#                           the command it runs under (both empty unless set;
#                           lab_tool_outer: one that runs as root around the
#                           drop to the lab's user, e.g. unshare --net)
#   send LINE               one command
#   mark                    the output's length now
#   wait_line FROM REGEX SECONDS   until a line after line FROM matches
#   shown                   the output on one line
#   after FROM              the output after line FROM
#   err_mark                the log's length now
#   log_since FROM          the app log lines after line FROM of the log
#   wait_log FROM REGEX SECONDS    until such a log line matches
#   field JSON NAME         a top-level field of a record as JSON ("null"
#                           when missing)
#   lab_tool_end            "quit", then waits for its end

lab_tool_env=()
lab_tool_wrap=()
lab_tool_outer=()
lab_tool_start() {
  out=$e2e_work/lab${2:-}.out
  err=$e2e_work/lab${2:-}.err
  local fifo=$e2e_work/commands${2:-}
  mkfifo "$fifo"
  # There before the tool opens them, so a wait may read them at once.
  : >"$out"
  : >"$err"
  (
    # The lab user's name and password travel in the environment only.
    # shellcheck disable=SC1091
    . "$QB_RIG_DIR/lab.env"
    export QB_USER=$QB_RIG_USER QB_PASS=$QB_RIG_PASSWORD
    # The account service as the command-line client finds it in the lab.
    export QB_ACCOUNT_ORIGIN=$QB_RIG_ACCOUNT_ORIGIN QB_ACCOUNT_CA=$QB_RIG_ACCOUNT_CA
    [ "${#lab_tool_env[@]}" = 0 ] || export "${lab_tool_env[@]}"
    exec "$e2e_lab" exec client "${lab_tool_outer[@]}" /usr/bin/setpriv "--reuid=$e2e_uid" "--regid=$e2e_uid" --clear-groups -- \
      "${lab_tool_wrap[@]}" "$1" <"$fifo" >"$out" 2>"$err"
  ) &
  lab_tool_pid=$!
  exec 3>"$fifo"
}

send() { echo "$1" >&3; }
# The output's length now: a later wait looks only at what follows it.
mark() { wc -l <"$out"; }
# wait_line FROM REGEX SECONDS: until a line after line FROM matches.
wait_line() {
  local i
  for ((i = 0; i < $3 * 10; i++)); do
    after "$1" | grep -qE -- "$2" && return 0
    sleep 0.1
  done
  return 1
}
shown() { tr '\n' ';' <"$out"; }
# A reader that stops at its first match (grep -q) closes the pipe while
# the writer may still be writing: the writer's SIGPIPE (141) is then no
# failure of the read, which under pipefail would turn a line that was found
# into one missed (and a '! ... | grep -q' check into one that cannot fail).
# lines_from FILE FROM: the file's lines after line FROM.
lines_from() {
  local status=0
  tail -n "+$(($2 + 1))" "$1" || status=$?
  [ "$status" -ne 141 ] || status=0
  return "$status"
}
after() { lines_from "$out" "$1"; }
err_mark() { wc -l <"$err"; }
log_since() {
  local status=0
  lines_from "$err" "$1" | sed -n 's/^log: //p' || status=$?
  [ "$status" -ne 141 ] || status=0
  return "$status"
}
wait_log() {
  local i
  for ((i = 0; i < $3 * 10; i++)); do
    log_since "$1" | grep -qE -- "$2" && return 0
    sleep 0.1
  done
  return 1
}
field() {
  python3 -c 'import json, sys; print(json.dumps(json.loads(sys.argv[1]).get(sys.argv[2]), separators=(",", ":")))' "$1" "$2"
}

lab_tool_end() {
  send quit
  exec 3>&-
  wait "$lab_tool_pid" || e2e_fail "qb-connection-lab failed: $(tail -n 5 "$err")"
  ! grep -q 'unhandled error' "$err" || e2e_fail "the controller logged: $(grep 'unhandled error' "$err" | head -n 3)"
}
