#!/usr/bin/env bash
# The desktop app's sign-in, account and server directory in the lab, as the
# lab's ordinary user in the client host (qb-connection-lab against the
# lab's account service stand-in):
# - stored credentials the service refuses: a connect ends in
#   invalidCredentials, no connect request reaches the helper and nothing
#   retries; a password the service takes but the VPN server refuses ends
#   in the engine's auth_failed after one connect request, and nothing
#   retries either;
# - on a keyring of its own (gnome-keyring on a private bus under
#   dbus-run-session): nothing stored at the start; a sign-in with the
#   service stopped stores nothing; a sign-in stores the credentials and the
#   account, and the directory it fetches names the lab's server; a connect
#   reaches connected and a disconnect ends it; a wrong password is refused
#   and leaves what is stored; with the helper stopped, sign-out still
#   deletes the credentials and the account cache (the directory stays);
# - no host change is left after a case (the client host's routes, rules,
#   addresses, rule set and resolver file);
# - the benchmark: sign-in and the directory through the controller (the
#   "took" lines of login and servers, on the keyring and in memory) beside
#   `quillbarrow login` and `quillbarrow servers`, QB_E2E_ACCOUNT_RUNS
#   fresh runs each (default 5), printed as "bench: ...".
#
#   connection_account_lab_test.sh BUILD_DIR
set -uo pipefail
# shellcheck source=tests/e2e/lib.sh
. "$(dirname "$0")/../../../tests/e2e/lib.sh"
# shellcheck source=app/tests/connection/lab_tool.sh
. "$(dirname "$0")/lab_tool.sh"
e2e_init app_connection_account "${1:-}"
tool=$build/app/connection/qb-connection-lab
cli=$build/cli/quillbarrow
for program in "$tool" "$cli"; do
  if [ ! -x "$program" ]; then
    echo "$program is not built: skipped"
    exit 77
  fi
done
for program in dbus-run-session gnome-keyring-daemon; do
  command -v "$program" >/dev/null || {
    echo "$program is not installed: skipped"
    exit 77
  }
done
unset DBUS_SESSION_BUS_ADDRESS
e2e_lab_up
eval "$(lab env | grep -E '^QB_RIG_(USER|PASSWORD|ACCOUNT_DIR|ACCOUNT_ORIGIN|ACCOUNT_CA)=')"
# shellcheck disable=SC2119 # the helper with its defaults
e2e_helper_start
e2e_snapshot "$e2e_work/before"

# The keyring's bus: no service files, so only the tool's own keyring owns
# the Secret Service there. The keyring's files in the client host's /tmp.
keyring_wrap=(dbus-run-session "--config-file=$e2e_checkout/qb_secret/tests/private_bus.conf" --)
run_no=0
# start_tool keyring|memory [NAME=VALUE...]: a new controller (a new app
# start) with its secrets on a keyring or in memory.
start_tool() {
  run_no=$((run_no + 1))
  lab_tool_env=(TMPDIR=/tmp "${@:2}")
  lab_tool_wrap=()
  if [ "$1" = keyring ]; then
    lab_tool_env+=(QB_LAB_KEYRING=1)
    lab_tool_wrap=("${keyring_wrap[@]}")
  fi
  lab_tool_start "$tool" "$run_no"
  wait_line 0 '^vpn disconnected' $((20 * e2e_scale)) || e2e_die "the controller did not start: $(cat "$out" "$err")"
}
# command_line COMMAND REGEX SECONDS: sends COMMAND, waits for its "ok" or
# "failed" line and prints the line after it matching REGEX.
command_line() {
  local m
  m=$(mark)
  send "$1"
  wait_line "$m" "^(ok|failed) $1\$" "$3" || e2e_die "$1 did not end: $(shown) $(tail -n 5 "$err")"
  tail -n "+$((m + 1))" "$out" | grep -m1 -E -- "$2"
}
# took COMMAND: its time (ms) from the last "took COMMAND" line.
took() { awk -v c="$1" '$1 == "took" && $2 == c { t = $3 } END { print t }' "$out"; }
connects() { grep -c 'connect requested: ' < <(e2e_helper_log_since_start) || true; }
lab_server=$(e2e_lab_fact QB_RIG_SERVER_ADDR)
nothing_stored='stored username=no password=no accountCache=no serverDirectory=no'
all_stored='stored username=yes password=yes accountCache=yes serverDirectory=yes'

# 1. Credentials the service refuses, stored from the start (in memory):
# the connect stops at the account check.
start_tool memory QB_PASS=not-the-password
e=$(err_mark)
m=$(mark)
send connect
wait_line "$m" '^error invalidCredentials$' $((20 * e2e_scale)) ||
  e2e_fail "no invalidCredentials for a refused password: $(shown) $(tail -n 5 "$err")"
wait_line "$m" '^ok connect$' $((10 * e2e_scale)) || e2e_fail "the connect did not end: $(shown)"
sleep 4 # a retry would come within seconds
[ "$(connects)" = 0 ] || e2e_fail "a refused password reached the helper: $(connects) connect requests"
! log_since "$e" | grep -i 'retry' || e2e_fail "a refused password was retried"
grep -q '^vpn disconnected' <(tail -n 1 < <(grep '^vpn ' "$out")) || e2e_fail "not disconnected at the end: $(shown)"
line=$(command_line login '^login ' $((20 * e2e_scale)))
[ "$line" = "login InvalidCredentials" ] || e2e_fail "login with the refused password: ${line:-nothing}"
lab_tool_end
e2e_snapshot "$e2e_work/after-refused"
e2e_same "$e2e_work/before" "$e2e_work/after-refused" "after the refused password"

# 1b. A password the account service takes and the VPN server refuses (the
# stand-in told to take it): the engine's auth_failed stands, nothing
# retries.
stand_in_password() {
  python3 - "$QB_RIG_ACCOUNT_DIR/config.json" "$1" <<'PY' || e2e_die "cannot change the stand-in's password"
import json, sys
path, password = sys.argv[1], sys.argv[2]
config = json.load(open(path))
config["account"]["password"] = password
with open(path, "w") as f:
    json.dump(config, f)
PY
  { lab account-stop && lab account-start; } 2>>"$e2e_work/lab.log" || e2e_die "the stand-in did not restart"
}
stand_in_password not-the-password
start_tool memory QB_PASS=not-the-password
c0=$(connects)
e=$(err_mark)
m=$(mark)
send connect
wait_line "$m" '^vpn error .*\(auth_failed\)' $((90 * e2e_scale)) ||
  e2e_fail "no auth_failed for a password the VPN server refuses: $(shown) $(tail -n 5 "$err")"
sleep 8 # past the first delay of every retry schedule
[ "$(($(connects) - c0))" = 1 ] || e2e_fail "$(($(connects) - c0)) connect requests for a refused password, not one"
! log_since "$e" | grep -i 'retry' || e2e_fail "the refused password was retried"
# The account showed no open session: a refusal, not a sessions limit.
log_since "$e" | grep -qx 'engine error auth_failed classified auth' ||
  e2e_fail "auth_failed not classified auth: $(log_since "$e" | grep '^engine error' | tr '\n' ';')"
lab_tool_end
stand_in_password "$QB_RIG_PASSWORD"
e2e_snapshot "$e2e_work/after-auth-failed"
e2e_same "$e2e_work/before" "$e2e_work/after-auth-failed" "after the password the server refused"

# 2. On the keyring.
start_tool keyring
grep -qx 'engine helper' "$out" || e2e_die "the controller did not choose the helper engine: $(shown)"
line=$(command_line stored '^stored ' 10)
[ "$line" = "$nothing_stored" ] || e2e_fail "a new keyring holds: $line"

lab account-stop 2>>"$e2e_work/lab.log" || e2e_die "lab.sh account-stop failed"
line=$(command_line login '^login ' $((30 * e2e_scale)))
lab account-start 2>>"$e2e_work/lab.log" || e2e_die "lab.sh account-start failed"
case $line in
  "login AccountUnreachable("*")") ;;
  *) e2e_fail "login with the service stopped: ${line:-nothing}" ;;
esac
line=$(command_line stored '^stored ' 10)
[ "$line" = "$nothing_stored" ] || e2e_fail "a sign-in with the service stopped stored: $line"

line=$(command_line login '^login ' $((20 * e2e_scale)))
[ "$line" = "login LoginOk" ] || e2e_die "login: ${line:-nothing}: $(tail -n 5 "$err")"
line=$(command_line servers '^servers ' $((20 * e2e_scale)))
[ "$line" = "servers lab-1 buc-1=$lab_server" ] || e2e_fail "the directory does not name the lab's server: $line"
line=$(command_line stored '^stored ' 10)
[ "$line" = "$all_stored" ] || e2e_fail "after the sign-in: $line"
grep -qF "$QB_RIG_PASSWORD" "$QB_RIG_ACCOUNT_DIR/requests.jsonl" && e2e_fail "the stand-in's record holds the password"
grep -qF "$QB_RIG_PASSWORD" "$err" && e2e_fail "the app log holds the password"
grep -qF "$QB_RIG_PASSWORD" "$out" && e2e_fail "the tool's output holds the password"

# Connect and disconnect.
c0=$(connects)
m=$(mark)
send connect
wait_line "$m" '^vpn connected buc-1' $((60 * e2e_scale)) || e2e_die "no connected state: $(shown) $(tail -n 5 "$err")"
wait_line "$m" '^ok connect$' $((10 * e2e_scale)) || e2e_fail "the connect did not end: $(shown)"
[ "$(($(connects) - c0))" = 1 ] || e2e_fail "$(($(connects) - c0)) connect requests reached the helper, not one"
m=$(mark)
send disconnect
wait_line "$m" '^vpn disconnected' $((30 * e2e_scale)) || e2e_fail "no disconnected state: $(shown)"
wait_line "$m" '^ok disconnect$' $((10 * e2e_scale)) || e2e_fail "the disconnect did not end: $(shown)"
e2e_snapshot "$e2e_work/after-session"
e2e_same "$e2e_work/before" "$e2e_work/after-session" "after the session"

# A wrong password is refused; what is stored stays.
e=$(err_mark)
m=$(mark)
send 'login input'
send "$QB_RIG_USER"
send not-the-password
wait_line "$m" '^(ok|failed) login input$' $((20 * e2e_scale)) || e2e_die "login input did not end: $(shown)"
line=$(tail -n "+$((m + 1))" "$out" | grep -m1 '^login ')
[ "$line" = "login InvalidCredentials" ] || e2e_fail "login with a wrong password: ${line:-nothing}"
sleep 2
! log_since "$e" | grep -i 'retry' || e2e_fail "a wrong password was retried"
line=$(command_line stored '^stored ' 10)
[ "$line" = "$all_stored" ] || e2e_fail "a refused sign-in changed what is stored: $line"

# Sign-out with the helper stopped: the engine cannot disconnect, the
# credentials and the account cache go all the same.
lab helper-stop >/dev/null 2>>"$e2e_work/lab.log" || e2e_fail "the helper did not stop: $(tail -n 3 "$e2e_work/lab.log")"
wait_line 0 '^vpn error \(engine_missing\)' $((10 * e2e_scale)) || e2e_say "(no engine_missing line: $(shown))"
e2e_snapshot "$e2e_work/stopped"
e=$(err_mark)
line=$(command_line logout '^(ok|failed) logout' $((30 * e2e_scale)))
[ "$line" = "ok logout" ] || e2e_fail "logout with the helper stopped: $line"
log_since "$e" | grep -q '^logout: the engine did not disconnect (.*); clearing anyway$' ||
  e2e_fail "no line for the engine's failed disconnect: $(log_since "$e" | tr '\n' ';')"
line=$(command_line stored '^stored ' 10)
[ "$line" = 'stored username=no password=no accountCache=no serverDirectory=yes' ] ||
  e2e_fail "after the logout with the helper stopped: $line"
lab_tool_end
e2e_snapshot "$e2e_work/after-logout"
e2e_same "$e2e_work/stopped" "$e2e_work/after-logout" "by the logout with the helper stopped"

# 3. The benchmark: fresh runs, each the first sign-in of a new controller
# (so that its directory fetch runs), beside the command-line client's
# login, with a keyring and without, and servers (each a process of its
# own, timed inside the client host). The stand-in is the same; the helper
# stays stopped.
runs=${QB_E2E_ACCOUNT_RUNS:-5}
home=/var/lib/qb-lab-home/$e2e_uid
lab quillbarrow --user "$e2e_uid" login "$QB_RIG_USER" --password-stdin <<<"$QB_RIG_PASSWORD" >/dev/null 2>&1 ||
  e2e_fail "quillbarrow login did not sign in"
as_user() { in_client setpriv "--reuid=$e2e_uid" "--regid=$e2e_uid" --clear-groups -- env -i PATH=/usr/bin:/bin HOME="$home" "$@"; }
# The command-line client's keyring: gnome-keyring on a bus of the user's
# own in the client host, as the client's own lab check starts it; both end
# with the host.
as_user dbus-daemon "--config-file=$e2e_checkout/qb_secret/tests/private_bus.conf" --fork --print-address=1 \
  >"$e2e_work/bus" 2>"$e2e_work/bus.err" || e2e_die "no session bus for the client: $(cat "$e2e_work/bus.err")"
cli_bus=DBUS_SESSION_BUS_ADDRESS=$(head -n 1 "$e2e_work/bus")
head -c 18 /dev/urandom | base64 | as_user XDG_RUNTIME_DIR="$home" "$cli_bus" \
  gnome-keyring-daemon --daemonize --unlock --components=secrets >/dev/null 2>"$e2e_work/keyring.err" ||
  e2e_die "gnome-keyring-daemon did not start: $(cat "$e2e_work/keyring.err")"
said=$(as_user "$cli_bus" QB_ACCOUNT_ORIGIN="$QB_RIG_ACCOUNT_ORIGIN" QB_ACCOUNT_CA="$QB_RIG_ACCOUNT_CA" \
  "$cli" login "$QB_RIG_USER" --password-stdin <<<"$QB_RIG_PASSWORD" 2>&1)
grep -q '^Credentials stored in the Secret Service' <<<"$said" || e2e_fail "quillbarrow login did not store into its keyring: $said"
# cli_us [NAME=VALUE...] -- ARGS...: microseconds of one quillbarrow run as
# the user and its exit code; standard input is the caller's.
cli_us() {
  local extra=()
  while [ "$1" != -- ]; do
    extra+=("$1")
    shift
  done
  shift
  # shellcheck disable=SC2016 # expanded by the shell in the client host
  as_user QB_ACCOUNT_ORIGIN="$QB_RIG_ACCOUNT_ORIGIN" QB_ACCOUNT_CA="$QB_RIG_ACCOUNT_CA" "${extra[@]}" \
    bash -c 't=${EPOCHREALTIME/./}; "$@" >/dev/null 2>&1; rc=$?; echo "$((${EPOCHREALTIME/./} - t)) $rc"' \
    time "$cli" "$@"
}
ms() { awk -v us="$1" 'BEGIN { print us / 1000 }'; }
# tool_run keyring|memory: a new controller's login and servers; their
# times into $a and $b.
# Both commands are sent at once: servers waits for the rest of the fetch
# that the sign-in started.
tool_run() {
  start_tool "$1"
  local m
  m=$(mark)
  send login
  send servers
  wait_line "$m" '^(ok|failed) servers$' $((20 * e2e_scale)) || e2e_die "bench ($1): no end: $(shown)"
  grep -qx 'login LoginOk' "$out" || e2e_fail "bench login ($1): $(shown)"
  grep -qx "servers lab-1 buc-1=$lab_server" "$out" || e2e_fail "bench servers ($1): $(shown)"
  grep -qx 'log: server directory lab-1: 1 servers' "$err" || e2e_fail "bench ($1): no directory fetch: $(cat "$err")"
  lab_tool_end
  a=$(took login) b=$(took servers)
}
sum() { awk -v a="$1" -v b="$2" 'BEGIN { print a + b }'; }
stats() {
  printf '%s\n' "$@" | sort -g |
    awk '{ v[NR] = $1 } END { m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
      printf "median %.1f, %.1f to %.1f", m, v[1], v[NR] }'
}
k_login=() k_servers=() k_sum=() m_login=() m_servers=() m_sum=()
c_login=() c_servers=() c_sum=() ck_login=() ck_sum=()
for ((i = 0; i < runs; i++)); do
  tool_run keyring
  k_login+=("$a") k_servers+=("$b") k_sum+=("$(sum "$a" "$b")")
  tool_run memory
  m_login+=("$a") m_servers+=("$b") m_sum+=("$(sum "$a" "$b")")
  read -r us rc < <(cli_us -- login "$QB_RIG_USER" --password-stdin <<<"$QB_RIG_PASSWORD")
  [ "$rc" = 0 ] || e2e_fail "quillbarrow login: exit $rc"
  a=$(ms "$us")
  read -r us rc < <(cli_us "$cli_bus" -- login "$QB_RIG_USER" --password-stdin <<<"$QB_RIG_PASSWORD")
  [ "$rc" = 0 ] || e2e_fail "quillbarrow login into the keyring: exit $rc"
  k=$(ms "$us")
  read -r us rc < <(cli_us -- servers </dev/null)
  [ "$rc" = 0 ] || e2e_fail "quillbarrow servers: exit $rc"
  b=$(ms "$us")
  c_login+=("$a") c_servers+=("$b") c_sum+=("$(sum "$a" "$b")") ck_login+=("$k") ck_sum+=("$(sum "$k" "$b")")
done
e2e_say "bench ($runs runs, ms): controller on the keyring: login ${k_login[*]} ($(stats "${k_login[@]}")); servers ${k_servers[*]} ($(stats "${k_servers[@]}")); both $(stats "${k_sum[@]}")"
e2e_say "bench ($runs runs, ms): controller in memory: login ${m_login[*]} ($(stats "${m_login[@]}")); servers ${m_servers[*]} ($(stats "${m_servers[@]}")); both $(stats "${m_sum[@]}")"
e2e_say "bench ($runs runs, ms): quillbarrow (process start to end): login without a keyring ${c_login[*]} ($(stats "${c_login[@]}")); login into its keyring ${ck_login[*]} ($(stats "${ck_login[@]}")); servers ${c_servers[*]} ($(stats "${c_servers[@]}")); login and servers $(stats "${c_sum[@]}") without a keyring, $(stats "${ck_sum[@]}") with it"

e2e_finish
