#!/usr/bin/env bash
# The command-line client's short commands as a user runs them, in one lab:
# the real helper service in the client host, the lab's account service
# stand-in, and a Secret Service (gnome-keyring-daemon on a bus of the user's
# own). Each command's standard output, standard error and exit code are
# checked, in text and in JSON: version, status and disconnect with no
# helper; login (no keyring, a wrong password, the password typed at a
# terminal with the echo off, the service down, then into the keyring), account from the keyring, servers (none reachable, then
# both), status and disconnect
# while a session runs, the watch ended by a real SIGINT and by the helper's
# end, and logout, which disconnects and forgets.
#
#   cli_short_test.sh BUILD_DIR
set -uo pipefail
# shellcheck source=tests/e2e/lib.sh
. "$(dirname "$0")/lib.sh"
e2e_init cli_short "${1:-}"
if [ ! -x "$build/cli/quillbarrow" ]; then
  echo "quillbarrow is not built in $build: skipped"
  exit 77
fi
for tool in dbus-daemon gnome-keyring-daemon secret-tool; do
  command -v "$tool" >/dev/null || {
    echo "$tool is not installed: skipped"
    exit 77
  }
done
unset DBUS_SESSION_BUS_ADDRESS
e2e_lab_up
eval "$(lab env | grep -E '^QB_RIG_(USER|PASSWORD|ACCOUNT_DIR|ACCOUNT_NAME)=')"

home=/var/lib/qb-lab-home/$e2e_uid
out=$e2e_work/out
err=$e2e_work/err

# cli ARGS...: quillbarrow as the user in the client host; standard output
# and error into $out and $err, the exit code into $rc. Standard input is
# the caller's.
cli() {
  rc=0
  lab quillbarrow --user "$e2e_uid" "$@" >"$out" 2>"$err" || rc=$?
}
# expect CODE WHAT: the last run's exit code, standard output and standard
# error against the expected code and the texts in $want_out and $want_err.
expect() {
  local code=$1 what=$2
  [ "$rc" = "$code" ] || e2e_fail "$what: exit $rc, not $code (stdout: $(cat "$out"); stderr: $(cat "$err"))"
  [ "$(cat "$out")" = "$want_out" ] || e2e_fail "$what: standard output differs:"$'\n'"$(diff <(echo "$want_out") "$out")"
  [ "$(cat "$err")" = "$want_err" ] || e2e_fail "$what: standard error differs:"$'\n'"$(diff <(echo "$want_err") "$err")"
}
# matches WHAT REGEX: every line of standard output, in order, against one
# line of the regular expressions (one a line).
matches() {
  local what=$1 regexes=$2
  python3 - "$out" "$regexes" <<'EOF' || e2e_fail "$what: standard output does not match: $(cat "$out")"
import re, sys
lines = open(sys.argv[1]).read().splitlines()
wants = sys.argv[2].splitlines()
sys.exit(0 if len(lines) == len(wants) and all(re.fullmatch(w, l) for w, l in zip(wants, lines)) else 1)
EOF
}
# json_check WHAT EXPR: a Python expression over "v", the JSON object on the
# only line of standard output, that must be true.
json_check() {
  python3 - "$out" "$2" <<'EOF' || e2e_fail "$1: $2 fails for $(cat "$out")"
import json, re, sys
lines = open(sys.argv[1]).read().splitlines()
v = json.loads(lines[0]) if len(lines) == 1 else None
sys.exit(0 if v is not None and eval(sys.argv[2], {"v": v, "re": re, "json": json}) else 1)
EOF
}
status_keys='["state","protected","server","host","connectedSince","bytesIn","bytesOut","connections","udpActive","transport","errorCode","errorMessage","killSwitchHeld","needsReconnect"]'
not_running="the quillbarrow-helper service is not running (sudo systemctl start quillbarrow-helper)"
# (secret-tool is there, the Secret Service is not yet)
no_keyring='secret-tool is installed but no Secret Service answered; on a machine without a desktop start one as docs/cli.md says under "A keyring on a machine without a desktop"'
account_lines="Status:     Active
Expires:    31.12.2030
Sessions:   0 open"
account_json='"username":"rigtest","status":"active","expires":"2030-12-31","expirationRaw":"Dec 31 2030","sessions":0'
# What the client says at its first call to the lab's account service.
announced="using the account service at https://$QB_RIG_ACCOUNT_NAME from QB_ACCOUNT_ORIGIN"

# --- no helper yet -----------------------------------------------------------
cli version
want_out=$'quillbarrow 6.2.2\nengine: not reachable' want_err=""
expect 0 "version without a helper"
cli --json version
want_out='{"cli":"6.2.2","engine":null,"protocol":null}'
expect 0 "version --json without a helper"
cli status
want_out="" want_err="quillbarrow: $not_running"
expect 8 "status without a helper"
cli disconnect --json
want_out="{\"error\":{\"code\":8,\"reason\":\"engine_unavailable\",\"message\":\"$not_running\"}}" want_err=""
expect 8 "disconnect --json without a helper"

# --- sign-in against the stand-in, no keyring --------------------------------
cli login "$QB_RIG_USER" --password-stdin <<<"$QB_RIG_PASSWORD"
want_out="Logged in as rigtest.
$account_lines
Credentials NOT stored ($no_keyring): set QB_USER and QB_PASSWORD, or enter the password at each command."
want_err=$announced
expect 0 "login without a keyring"
cli --json login "$QB_RIG_USER" --password-stdin <<<"$QB_RIG_PASSWORD"
want_out="{\"loggedIn\":true,\"stored\":false,$account_json}"
expect 0 "login --json without a keyring"
cli --json login "$QB_RIG_USER" --password-stdin <<<not-the-password
want_out='{"error":{"code":3,"reason":"invalid_credentials","message":"wrong username or password"}}'
expect 3 "login with a wrong password"
cli login </dev/null
want_out=""
want_err=$'quillbarrow: username required\n\n'"$(lab quillbarrow help login 2>/dev/null)"
expect 2 "login with no user and no terminal"
# At a terminal: the CLI asks for the password with the echo off, and turns
# it back on. A pseudo-terminal stands in for the user's; what it shows is
# the prompt, a line end for the unechoed password, and the result.
# at_terminal PASSWORD ARGS...: quillbarrow ARGS as the user on a terminal,
# PASSWORD typed at its prompt ($typing_delay seconds after it shows, none
# unless set); what the terminal showed into $out, the exit code into $rc.
at_terminal() {
  rc=0
  python3 - "$1" "$out" "${typing_delay:-0}" "$e2e_lab" quillbarrow --user "$e2e_uid" "${@:2}" <<'EOF' 2>"$err" || rc=$?
import os, pty, re, select, sys, termios, time
password, shown, delay, argv = sys.argv[1], sys.argv[2], float(sys.argv[3]), sys.argv[4:]
pid, fd = pty.fork()
if pid == 0:
    os.environ["TERM"] = "dumb"
    os.execv(argv[0], argv)
seen, typed, deadline = b"", False, time.monotonic() + 30
while time.monotonic() < deadline:
    ready, _, _ = select.select([fd], [], [], 0.1)
    if ready:
        try:
            chunk = os.read(fd, 4096)
        except OSError:  # the program ended and the terminal closed
            break
        if not chunk:
            break
        seen += chunk
    if not typed and re.search(rb"password for [^\n]*: $", seen):
        if termios.tcgetattr(fd)[3] & termios.ECHO:
            sys.exit("the echo is on at the password prompt")
        time.sleep(delay)
        os.write(fd, password.encode() + b"\n")
        typed = True
_, status = os.waitpid(pid, 0)
open(shown, "wb").write(seen.replace(b"\r\n", b"\n"))
code = os.waitstatus_to_exitcode(status)
sys.exit(code if typed else "no password prompt")
EOF
}
at_terminal "$QB_RIG_PASSWORD" login "$QB_RIG_USER"
want_out="password for rigtest: 
$announced
Logged in as rigtest.
$account_lines
Credentials NOT stored ($no_keyring): set QB_USER and QB_PASSWORD, or enter the password at each command."
want_err=""
expect 0 "login with the password typed at a terminal"
at_terminal not-the-password login "$QB_RIG_USER"
want_out="password for rigtest: 
$announced
quillbarrow: wrong username or password"
expect 3 "login with a wrong password typed at a terminal"
grep -qF "$QB_RIG_PASSWORD" "$out" && e2e_fail "the terminal showed the password"

lab account-stop 2>>"$e2e_work/lab.log" || e2e_die "lab.sh account-stop failed"
cli login "$QB_RIG_USER" --password-stdin <<<"$QB_RIG_PASSWORD"
lab account-start 2>>"$e2e_work/lab.log" || e2e_die "lab.sh account-start failed"
want_out="" want_err="$announced
quillbarrow: could not reach $QB_RIG_ACCOUNT_NAME to check the account; nothing was stored"
expect 1 "login with the account service down"
grep -qF "$QB_RIG_PASSWORD" "$QB_RIG_ACCOUNT_DIR/requests.jsonl" && e2e_fail "the stand-in's record holds the password"

# --- the keyring: a Secret Service on a bus of the user's own -----------------
lab exec client setpriv "--reuid=$e2e_uid" "--regid=$e2e_uid" --clear-groups -- \
  env -i PATH=/usr/bin:/bin HOME="$home" \
  dbus-daemon "--config-file=$e2e_checkout/qb_secret/tests/private_bus.conf" --fork --print-address=1 \
  >"$e2e_work/bus" 2>"$e2e_work/bus.err" || e2e_die "no session bus: $(cat "$e2e_work/bus.err")"
bus=$(head -n 1 "$e2e_work/bus")
printf 'lab-keyring\n' | lab exec client setpriv "--reuid=$e2e_uid" "--regid=$e2e_uid" --clear-groups -- \
  env -i PATH=/usr/bin:/bin HOME="$home" XDG_RUNTIME_DIR="$home" DBUS_SESSION_BUS_ADDRESS="$bus" \
  gnome-keyring-daemon --daemonize --unlock --components=secrets >/dev/null 2>"$e2e_work/keyring.err" ||
  e2e_die "gnome-keyring-daemon did not start: $(cat "$e2e_work/keyring.err")"
export DBUS_SESSION_BUS_ADDRESS=$bus
lookup() {
  lab exec client setpriv "--reuid=$e2e_uid" "--regid=$e2e_uid" --clear-groups -- \
    env -i PATH=/usr/bin:/bin DBUS_SESSION_BUS_ADDRESS="$bus" \
    secret-tool lookup service net.quillbarrow.vpn.cli account "$1"
}

cli login "$QB_RIG_USER" --password-stdin <<<"$QB_RIG_PASSWORD"
want_out="Logged in as rigtest.
$account_lines
Credentials stored in the Secret Service (secret-tool)."
want_err=$announced
expect 0 "login into the keyring"
[ "$(lookup username)" = "b64:cmlndGVzdA==" ] || e2e_fail "the stored user name is not its b64: form: $(lookup username)"
[ "$(lookup password)" = "b64:$(printf '%s' "$QB_RIG_PASSWORD" | base64 -w0)" ] ||
  e2e_fail "the stored password is not its b64: form"
cli account </dev/null
want_out="Account:    rigtest
$account_lines"
expect 0 "account from the keyring"
cli --json account </dev/null
want_out="{$account_json}"
expect 0 "account --json from the keyring"
QB_USER=someone-else cli account </dev/null
want_out=""
want_err="quillbarrow: no terminal to ask for the password for someone-else; use --password-stdin or QB_PASSWORD"
expect 2 "account for another user than the stored one"

# --- the helper, a session, and the commands that ask it -----------------------
e2e_helper_start
e2e_snapshot "$e2e_work/before"
cli --json version
json_check "version --json" 'list(v) == ["cli", "engine", "protocol"] and v["cli"] == "6.2.2" and isinstance(v["engine"], str) and v["protocol"] is not None'
cli version
matches "version" $'quillbarrow 6\\.2\\.2\nengine: [0-9][0-9.]* \\(protocol [0-9]+\\)'
cli --json status
json_check "status --json, disconnected" "json.dumps(list(v), separators=(',', ':')) == '$status_keys' and v['state'] == 'disconnected' and v['protected'] is False and v['server'] is None and v['connectedSince'] is None and v['killSwitchHeld'] is False"
cli disconnect
want_out="Not connected." want_err=""
expect 0 "disconnect with nothing to end"

# The time at the password prompt counts against --timeout: typed after the
# deadline, nothing is sent.
typing_delay=5 at_terminal "$QB_RIG_PASSWORD" connect --user someone-else --timeout 3
want_out="password for someone-else: 
quillbarrow: not connected after 3 s (before the next attempt); stopped"
want_err=""
expect 9 "connect with the password typed after --timeout"
case $(qb status) in
  disconnected*) ;;
  *) e2e_fail "after the late password the helper is $(qb status)" ;;
esac

# Without the lab's names for the built-in servers nothing answers (the
# look-ups fail at once).
lab exec client sh -c 'cp /etc/hosts /etc/hosts.e2e && grep -v quillbarrow.net /etc/hosts.e2e >/etc/hosts'
cli servers
want_out="buc-1  Romania 1  unreachable
buc-2  Romania 2  unreachable
Auto:  no server reachable" want_err=""
expect 7 "servers with no server reachable"
cli --json servers
want_out='{"servers":[{"id":"buc-1","host":"buc-1.quillbarrow.net","label":"Romania 1","latencyMs":null},{"id":"buc-2","host":"buc-2.quillbarrow.net","label":"Romania 2","latencyMs":null}],"auto":null}'
expect 7 "servers --json with no server reachable"
lab exec client sh -c 'cat /etc/hosts.e2e >/etc/hosts && rm /etc/hosts.e2e'
cli servers
matches "servers" $'buc-1  Romania 1  [0-9]+ ms\nbuc-2  Romania 2  [0-9]+ ms\nAuto:  buc-[12] \\(fastest\\)'
[ "$rc" = 0 ] || e2e_fail "servers: exit $rc"
cli --json servers
json_check "servers --json" '[s["id"] for s in v["servers"]] == ["buc-1", "buc-2"] and all(list(s) == ["id", "host", "label", "latencyMs"] and isinstance(s["latencyMs"], int) for s in v["servers"]) and v["auto"] in ("buc-1", "buc-2")'

qbu connect --entries "buc-1=$QB_RIG_SERVER_ADDR" >/dev/null || e2e_die "the helper refused the connect"
qb wait connected 90 >/dev/null || e2e_die "no connected state: $(qb status)"
cli status
matches "status, connected" 'Status:     Protected \(connected\)
Server:     Romania 1 \(buc-1\.quillbarrow\.net\)
Connected:  .+ \(since .+\)
Traffic:    down .+, up .+
Transport:  tcp.*'
[ "$rc" = 0 ] || e2e_fail "status: exit $rc"
cli --json status
json_check "status --json, connected" "json.dumps(list(v), separators=(',', ':')) == '$status_keys' and v['state'] == 'connected' and v['protected'] is True and v['server'] == 'buc-1' and v['host'] == 'buc-1.quillbarrow.net' and re.fullmatch(r'\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z', v['connectedSince']) is not None and v['errorCode'] is None and v['needsReconnect'] is False"

# A watch in the background, as the user. The shell it replaces writes the
# program's own pid (as the client host numbers it), so that a real SIGINT
# reaches the program alone, as a terminal's Ctrl+C would.
watch_start() {
  # Emptied first: the watch's own redirection runs in the background, and
  # until it does the last command's output would pass for its first line.
  : >"$out"
  : >"$err"
  lab exec client sh -c 'echo $$ >"$1"; shift; exec "$@"' watch "$QB_RIG_DIR/watch.pid" \
    setpriv "--reuid=$e2e_uid" "--regid=$e2e_uid" --clear-groups -- \
    env -i PATH=/usr/bin:/bin HOME="$home" "$build/cli/quillbarrow" "$@" >"$out" 2>"$err" &
  watch_job=$!
}
watch_first_line() {
  local i
  for ((i = 0; i < 100 * e2e_scale; i++)); do
    [ -s "$out" ] && return 0
    sleep 0.1
  done
  return 1
}
watch_start status --watch
watch_first_line || e2e_fail "the watch printed nothing: $(cat "$err")"
sleep 1.2
lab exec client kill -INT "$(cat "$QB_RIG_DIR/watch.pid")" 2>/dev/null || e2e_fail "no watch to interrupt"
rc=0
wait "$watch_job" || rc=$?
[ "$rc" = 0 ] || e2e_fail "the watch ended by Ctrl+C: exit $rc, not 0 ($(cat "$err"))"
[ -s "$err" ] && e2e_fail "the watch wrote to standard error: $(cat "$err")"
python3 - "$out" <<'EOF' || e2e_fail "watch lines: $(cat "$out")"
import re, sys
lines = open(sys.argv[1]).read().splitlines()
ok = lines and all(re.fullmatch(r"\d\d:\d\d:\d\d  connected  buc-1  down .+, up .+", l) for l in lines)
sys.exit(0 if ok else 1)
EOF

# A JSON watch sees the disconnect another command makes, then Ctrl+C.
watch_start --json status --watch
watch_first_line || e2e_fail "the JSON watch printed nothing: $(cat "$err")"
rc=0
lab quillbarrow --user "$e2e_uid" disconnect >"$e2e_work/disconnect.out" 2>&1 || rc=$?
[ "$rc" = 0 ] && [ "$(cat "$e2e_work/disconnect.out")" = "Disconnected." ] ||
  e2e_fail "disconnect while connected: exit $rc: $(cat "$e2e_work/disconnect.out")"
qb wait disconnected 60 >/dev/null || e2e_fail "no disconnected state after the CLI's disconnect"
sleep 0.5
lab exec client kill -INT "$(cat "$QB_RIG_DIR/watch.pid")" 2>/dev/null || e2e_fail "no JSON watch to interrupt"
rc=0
wait "$watch_job" || rc=$?
[ "$rc" = 0 ] || e2e_fail "the JSON watch ended by Ctrl+C: exit $rc ($(cat "$err"))"
python3 - "$out" <<'EOF' || e2e_fail "JSON watch lines: $(cat "$out")"
import json, sys
events = [json.loads(l) for l in open(sys.argv[1]).read().splitlines()]
states = [e["state"] for e in events]
first = events[0]
ok = (states[0] == "connected" and states[-1] == "disconnected" and
      list(first)[-2:] == ["downBps", "upBps"] and all("downBps" not in e for e in events if e["state"] != "connected"))
sys.exit(0 if ok else 1)
EOF

# --- logout with a session up: disconnected, then forgotten --------------------
qbu connect --entries "buc-1=$QB_RIG_SERVER_ADDR" >/dev/null || e2e_die "the helper refused the second connect"
qb wait connected 90 >/dev/null || e2e_die "no connected state for the second connect"
cli --json logout
want_out='{"loggedIn":false,"disconnected":true}' want_err=""
expect 0 "logout with a session up"
qb wait disconnected 60 >/dev/null || e2e_fail "logout did not end the session: $(qb status)"
lookup username >/dev/null && e2e_fail "the user name is still in the keyring after logout"
lookup password >/dev/null && e2e_fail "the password is still in the keyring after logout"
cli account </dev/null
want_out="" want_err='quillbarrow: not logged in: run `quillbarrow login` (or set QB_USER and QB_PASSWORD)'
expect 3 "account after logout"

e2e_snapshot "$e2e_work/after"
e2e_same "$e2e_work/before" "$e2e_work/after" "after the sessions and the logout"

# --- the helper ends under a watch ------------------------------------------------
watch_start status --watch
watch_first_line || e2e_fail "the last watch printed nothing: $(cat "$err")"
lab helper-kill 2>>"$e2e_work/lab.log" || e2e_fail "lab.sh helper-kill failed"
rc=0
wait "$watch_job" || rc=$?
[ "$rc" = 8 ] || e2e_fail "the watch after the helper's end: exit $rc, not 8"
[ "$(cat "$err")" = "quillbarrow: lost the connection to the engine" ] || e2e_fail "the watch's note: $(cat "$err")"
cli logout
want_out="Logged out."
want_err='quillbarrow: the VPN engine could not be reached: a tunnel that is up, or a kill switch block that is held, stays on; run `quillbarrow disconnect` to end it'
expect 0 "logout with no helper"

e2e_finish
