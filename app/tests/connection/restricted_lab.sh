# shellcheck shell=bash
# shellcheck disable=SC2154 # out, err: lab_tool.sh
# What the restricted-mode lab checks share, on top of lab_tool.sh (sourced
# after it):
#
#   start_tool [NAME=VALUE...]   a new controller (a new app start, an
#                                 empty endpoint memory), signed in
#   run_command COMMAND SECONDS   sends COMMAND, waits for its "ok" or
#                                 "failed" line; "failed" is a failure
#   took COMMAND                  its time (ms) from its last "took" line
#   out_since N / log_since N     the output after line N / the app log
#                                 after line N of the tool's standard error
#   err_mark                      the standard error's length now
#   connects                      connect requests the helper took
#   disconnect                    until disconnected and the command's end
#   remembered                    the endpoint memory's remembered routes,
#                                 "mode serverId dial port transport" each

# run_command COMMAND SECONDS: sends COMMAND and waits for its "ok" or "failed".
run_command() {
  local m
  m=$(mark)
  send "$1"
  wait_line "$m" "^(ok|failed) $1\$" "$2" || e2e_die "$1 did not end: $(shown) $(tail -n 5 "$err")"
  ! after "$m" | grep -q "^failed $1\$" || e2e_fail "$1 failed: $(tail -n 5 "$err")"
}
# took COMMAND: its time (ms) from the last "took COMMAND" line.
took() { awk -v c="$1" '$1 == "took" && $0 ~ "^took " c " [0-9.]+$" { t = $NF } END { print t }' "$out"; }
out_since() { after "$1"; }
err_mark() { wc -l <"$err"; }
connects() { grep -c 'connect requested: ' < <(e2e_helper_log_since_start) || true; }
# The remembered route of the endpoint memory, as "mode serverId dial port
# transport", or nothing.
remembered() {
  local m line
  m=$(mark)
  send memory
  wait_line "$m" '^memory ' $((10 * e2e_scale)) || e2e_die "no memory line: $(shown)"
  line=$(out_since "$m" | grep -m1 '^memory ')
  python3 -c '
import json, sys
def routes(v):
    if isinstance(v, dict):
        for k, x in v.items():
            if k == "restricted" and isinstance(x, dict):
                yield x
            else:
                yield from routes(x)
for r in routes(json.loads(sys.argv[1][len("memory "):])):
    print(r.get("mode"), r.get("serverId"), r.get("dial", "-"), r.get("port"), r.get("transport"))
' "$line"
}

run_no=0
# start_tool [NAME=VALUE...]: a new controller (a new app start, an empty
# endpoint memory), signed in.
start_tool() {
  run_no=$((run_no + 1))
  # shellcheck disable=SC2034 # lab_tool_start reads it
  lab_tool_env=(TMPDIR=/tmp "$@")
  lab_tool_start "$tool" "$run_no"
  wait_line 0 '^vpn disconnected' $((20 * e2e_scale)) || e2e_die "the controller did not start: $(cat "$out" "$err")"
}
# The session ended: disconnected, and the command's end.
disconnect() {
  local m
  m=$(mark)
  send disconnect
  wait_line "$m" '^vpn disconnected' $((60 * e2e_scale)) || e2e_fail "no disconnected state: $(shown)"
  wait_line "$m" '^ok disconnect$' $((10 * e2e_scale)) || e2e_fail "the disconnect did not end: $(shown)"
}
