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
# helper disconnected and the client host as it was, and so do SIGTERM and
# SIGHUP 1.5 s into the wait. Two connects at once end in one session; the
# other exits 5.
# While the first session is up, `status --json` and `diag send`, whose
# package must arrive at the stand-in, then two sends right after another
# that wait for fresh logs; then `disconnect --json`. Last, on a
# network whose only way out is an HTTP proxy (tinyproxy), the connect
# through it, and `logout`.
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

# Waits at most SECONDS for TEXT in FILE.
wait_text() {
  local file=$1 text=$2 limit=$3 i
  for ((i = 0; i < limit * 20; i++)); do
    grep -qF -- "$text" "$file" 2>/dev/null && return 0
    sleep 0.05
  done
  return 1
}

# json_true WHAT TEXT EXPR: TEXT is one JSON object "v" for which the Python
# expression EXPR holds.
json_true() {
  python3 - "$2" "$3" <<'EOF' || e2e_fail "$1: $3 fails for $2"
import json, sys
lines = sys.argv[1].splitlines()
v = json.loads(lines[0]) if len(lines) == 1 else None
sys.exit(0 if isinstance(v, dict) and eval(sys.argv[2], {"v": v, "json": json}) else 1)
EOF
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
connect_out=$out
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
status_keys='["state","protected","server","host","connectedSince","bytesIn","bytesOut","connections","udpActive","transport","errorCode","errorMessage","killSwitchHeld","needsReconnect"]'
out=$(qbc "$e2e_work/err1s" --json status)
rc=$?
[ "$rc" = 0 ] || e2e_fail "status --json while connected exited $rc: $(cat "$e2e_work/err1s")"
json_true "status --json while connected" "$out" "json.dumps(list(v), separators=(',', ':')) == '$status_keys' and v['state'] == 'connected' and v['protected'] is True and v['server'] in ('buc-1', 'buc-2') and v['killSwitchHeld'] is False and v['errorCode'] is None"

# The lab's names agree: the connect's progress and result and the status
# name the one server the lab has, as buc-1 (the lab leads its host names
# there).
out=$(qbc "$e2e_work/err1n" status)
progress=$(tr '\n' ' ' <"$e2e_work/err1") result=$(head -n 1 <<<"$connect_out")
while IFS='|' read -r what pattern text; do
  grep -qE -- "$pattern" <<<"$text" || e2e_fail "$what does not name the lab's server: $text"
done <<EOF
connect's progress|Connecting to Romania 1…|$progress
connect's result|^Connected to Romania 1 \(192\.0\.2\.1:443\)\.$|$result
status|^Server: +Romania 1 \(buc-1\.quillbarrow\.net\)$|$(grep '^Server:' <<<"$out")
EOF

# --- diag send to the stand-in while connected -------------------------------
uploads=$(e2e_lab_fact QB_RIG_ACCOUNT_DIR)/uploads
out=$(qbc "$e2e_work/err1u" diag send --yes --lang en --note "lab run")
rc=$?
[ "$rc" = 0 ] || e2e_fail "diag send exited $rc: $(cat "$e2e_work/err1u")"
reference=$(sed -n 's/^Sent\. Reference \(QB-[A-Z0-9]\{8\}\)\. Mention it when you write to .*\.$/\1/p' <<<"$out")
[ -n "$reference" ] || e2e_fail "diag send printed: $out"
# The stand-in keeps each package under its upload id, its fields beside it:
# one package, the reference printed, a zip that opens, no password.
python3 - "$uploads" "$reference" "$(e2e_lab_fact QB_RIG_PASSWORD)" <<'EOF' || e2e_fail "the stand-in did not get the package: $(ls -l "$uploads")"
import glob, json, sys, zipfile
folder, reference, password = sys.argv[1:4]
records = glob.glob(folder + "/*.json")
if len(records) != 1:
    sys.exit("%d records" % len(records))
record = json.load(open(records[0]))
package = records[0][:-len(".json")] + ".zip"
archive = zipfile.ZipFile(package)
names = archive.namelist()
manifest = json.loads(archive.read("manifest.json")) if "manifest.json" in names else {}
data = open(package, "rb").read()
ok = (record["reference"] == reference and "lab run" in record["fields"].values() and
      record["bytes"] == len(data) and manifest.get("upload_id") == record["fields"].get("upload_id") and
      password.encode() not in data)
sys.exit(0 if ok else "record %s, files %s" % (record, names))
EOF
e2e_say "diag send: $reference, $(find "$uploads" -name '*.zip' -printf '%s') bytes"

# A second send moments after a first meets the helper's window for a fresh
# snapshot of each log: the client waits it out and the package holds both
# logs. Two ways a user gets there: a send without a terminal, then with
# --yes as it advises; a --dry-run, then the send.
# sent_with_logs WHAT N: the stand-in holds N packages, the newest with both logs.
sent_with_logs() {
  python3 - "$uploads" "$2" <<'EOF' || e2e_fail "$1: $(ls -l "$uploads")"
import glob, os, sys, zipfile
folder, count = sys.argv[1], int(sys.argv[2])
packages = sorted(glob.glob(folder + "/*.zip"), key=os.path.getmtime)
if len(packages) != count:
    sys.exit("%d packages" % len(packages))
names = zipfile.ZipFile(packages[-1]).namelist()
sys.exit(0 if {"logs/helper.log", "logs/vpnclient.log"} <= set(names) else "files %s" % names)
EOF
}
qbc "$e2e_work/err1n" diag send --lang en </dev/null >/dev/null
rc=$?
[ "$rc" = 2 ] || e2e_fail "diag send without a terminal exited $rc: $(cat "$e2e_work/err1n")"
qbc "$e2e_work/err1y" diag send --yes --lang en >/dev/null || e2e_fail "diag send --yes failed: $(cat "$e2e_work/err1y")"
grep -qF "waiting 10 s for a fresh log snapshot" "$e2e_work/err1y" ||
  e2e_fail "diag send --yes right after another did not wait: $(cat "$e2e_work/err1y")"
sent_with_logs "diag send --yes after a send without a terminal" 2
# The dry run's file goes to the folder it runs in, which may not be the
# user's here: it matters only that it took the snapshots.
qbc "$e2e_work/err1r" diag send --dry-run --lang en >/dev/null
qbc "$e2e_work/err1z" diag send --yes --lang en >/dev/null || e2e_fail "diag send after --dry-run failed: $(cat "$e2e_work/err1z")"
grep -qF "waiting 10 s for a fresh log snapshot" "$e2e_work/err1z" ||
  e2e_fail "diag send right after --dry-run did not wait: $(cat "$e2e_work/err1z")"
sent_with_logs "diag send after --dry-run" 3

out=$(qbc "$e2e_work/err1d" --json disconnect)
rc=$?
[ "$rc" = 0 ] || e2e_fail "disconnect --json exited $rc: $(cat "$e2e_work/err1d")"
json_true "disconnect --json" "$out" "json.dumps(list(v), separators=(',', ':')) == '$status_keys' and v['state'] in ('disconnecting', 'disconnected') and v['protected'] is False"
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
  pid=$(e2e_pid_under "$job" quillbarrow) || e2e_fail "no quillbarrow process under $job"
  [ -z "${pid:-}" ] || kill -INT "$pid"
else
  e2e_fail "the connect did not start: $(cat "$e2e_work/err4")"
  kill -INT "$(e2e_pid_under "$job" quillbarrow)" 2>/dev/null
fi
wait "$job"
rc=$?
server_open
[ "$rc" = 130 ] || e2e_fail "Ctrl+C: exit $rc, not 130: $(cat "$e2e_work/err4")"
grep -qF "quillbarrow: interrupted; disconnected" "$e2e_work/err4" ||
  e2e_fail "no interrupt message: $(cat "$e2e_work/err4")"
disconnected_again "Ctrl+C"

# --- a supervisor's stop or a closed terminal while waiting -------------------
# (on the silent server the helper's own attempt outlasts the 10 s: only the
# client's disconnect leaves it disconnected by then)
server_silent
for sig in TERM HUP; do
  qbc "$e2e_work/err4$sig" connect --no-mtu-test --timeout 60 >/dev/null &
  job=$!
  wait_text "$e2e_work/err4$sig" "Connecting to " 30 || e2e_fail "SIG$sig: the connect did not start: $(cat "$e2e_work/err4$sig")"
  sleep 1.5
  kill "-$sig" "$(e2e_pid_under "$job" quillbarrow)" 2>/dev/null
  wait "$job"
  rc=$?
  [ "$rc" = 130 ] || e2e_fail "SIG$sig: exit $rc, not 130: $(cat "$e2e_work/err4$sig")"
  grep -qF "quillbarrow: interrupted; disconnected" "$e2e_work/err4$sig" ||
    e2e_fail "SIG$sig: no interrupt message: $(cat "$e2e_work/err4$sig")"
  sleep 10
  status=$(qb status)
  case $status in
    disconnected*) ;;
    *) e2e_fail "SIG$sig: 10 s later the helper is $status" ;;
  esac
done
server_open

# --- two connects at once: one session; the one the helper stopped says a
# session is already coming up (5) and leaves it alone ----------------------
qbc "$e2e_work/err6a" connect --no-mtu-test --timeout 60 >/dev/null &
job_a=$!
qbc "$e2e_work/err6b" connect --no-mtu-test --timeout 60 >/dev/null &
job_b=$!
wait "$job_a"
rc_a=$?
wait "$job_b"
rc_b=$?
case "$rc_a $rc_b" in
  "0 5" | "5 0") ;;
  *) e2e_fail "two connects at once exited $rc_a and $rc_b: $(cat "$e2e_work/err6a" "$e2e_work/err6b")" ;;
esac
qb wait connected 30 >/dev/null || e2e_fail "after two connects the helper is $(qb status)"
qbc "$e2e_work/err6d" disconnect >/dev/null || e2e_fail "disconnect failed: $(cat "$e2e_work/err6d")"
disconnected_again "two connects at once"

# --- through an HTTP proxy, the only way out --------------------------------
# tinyproxy on the server host's client side; that host takes nothing else
# from the client and forwards nothing of it, so the sign-in, the server list
# and the VPN session all go through the proxy or fail. The proxy's own check
# dials the service's web site: the account stand-in answers for it.
proxy_port=3128
# shellcheck disable=SC2016 # expanded in the server host
lab exec server sh -c 'printf "%s %s quillbarrow.net\n" "$1" "$2" >>/etc/hosts' \
  hosts "$(e2e_lab_fact QB_RIG_ACCOUNT_ADDR)" "$(e2e_lab_fact QB_RIG_ACCOUNT_NAME)" ||
  e2e_die "cannot name the lab's hosts on the server host"
cat >"$QB_RIG_DIR/tinyproxy.conf" <<EOF
Port $proxy_port
Listen $QB_RIG_SERVER_ADDR
Timeout 60
MaxClients 40
Allow $QB_RIG_CLIENT_ADDR
LogLevel Connect
EOF
# shellcheck disable=SC2016 # expanded in the server host
lab exec server sh -c 'tinyproxy -d -c "$1" >"$2" 2>&1 </dev/null & echo $! >"$3"' proxy \
  "$QB_RIG_DIR/tinyproxy.conf" "$QB_RIG_DIR/tinyproxy.log" "$QB_RIG_DIR/tinyproxy.pid" ||
  e2e_die "tinyproxy did not start"
lab exec server nft -f - <<EOF || e2e_die "nft on the server failed"
table inet qbproxy {
  chain input {
    type filter hook input priority -10; policy accept;
    iifname "eth0" ip saddr $QB_RIG_CLIENT_ADDR tcp dport $proxy_port accept
    iifname "eth0" ip saddr $QB_RIG_CLIENT_ADDR tcp flags & (syn | ack) == syn counter name direct reject
    iifname "eth0" ip saddr $QB_RIG_CLIENT_ADDR meta l4proto udp counter name direct reject
    iifname "eth0" ip saddr $QB_RIG_CLIENT_ADDR meta l4proto tcp counter name late reject
    iifname "eth0" ip saddr $QB_RIG_CLIENT_ADDR counter name other drop
  }
  # New connections and datagrams the direct way count as a leak; segments
  # of connections opened before the table (an earlier session's closing
  # FIN or RST, late on a slow machine) are counted apart.
  counter direct {}
  counter late {}
  counter other {}
  chain forward {
    type filter hook forward priority -10; policy accept;
    iifname "eth0" ip saddr $QB_RIG_CLIENT_ADDR tcp flags & (syn | ack) == syn counter name direct reject
    iifname "eth0" ip saddr $QB_RIG_CLIENT_ADDR meta l4proto udp counter name direct reject
    iifname "eth0" ip saddr $QB_RIG_CLIENT_ADDR meta l4proto tcp counter name late reject
    iifname "eth0" ip saddr $QB_RIG_CLIENT_ADDR counter name other drop
  }
}
EOF
for ((i = 0; i < 50; i++)); do
  lab exec client socat -u /dev/null "TCP4:$QB_RIG_SERVER_ADDR:$proxy_port,connect-timeout=1" 2>/dev/null && break
  sleep 0.1
done
t0=$(e2e_now)
qbc "$e2e_work/err5x" servers >/dev/null
rc=$?
[ "$rc" = 7 ] || e2e_fail "servers without the proxy: exit $rc, not 7 (is the direct way closed?): $(cat "$e2e_work/err5x")"
e2e_say "no server reachable without the proxy ($(e2e_since "$t0") s)"
lab exec server nft reset counters table inet qbproxy >/dev/null
t0=$(e2e_now)
out=$(qbc "$e2e_work/err5" --json connect --no-mtu-test --timeout 60 --proxy "$QB_RIG_SERVER_ADDR:$proxy_port" --no-proxy-fallback)
rc=$?
direct=$(lab exec server nft list counter inet qbproxy direct | grep -o 'packets [0-9]*')
[ "$rc" = 0 ] || e2e_fail "connect through the proxy exited $rc: $(cat "$e2e_work/err5")"
[ "$direct" = "packets 0" ] || e2e_fail "the connect through the proxy also went the direct way ($direct)"
grep -q '^Plan: buc-[12] .*, via proxy' "$e2e_work/err5" || e2e_fail "no plan through the proxy: $(cat "$e2e_work/err5")"
status=$(qb status)
case $status in
  "connected server=buc-"[12]" "*) ;;
  *) e2e_fail "status after the connect through the proxy: $status" ;;
esac
in_client busybox ping -c 1 -W 5 "$QB_RIG_TUNNEL_GATEWAY" >/dev/null || e2e_fail "no answer through the tunnel over the proxy"
for want in "CONNECT $(e2e_lab_fact QB_RIG_ACCOUNT_NAME):443" "CONNECT $QB_RIG_SERVER_ADDR:443"; do
  grep -q "$want" "$QB_RIG_DIR/tinyproxy.log" || e2e_fail "the proxy saw no $want: $(tail -n 5 "$QB_RIG_DIR/tinyproxy.log")"
done
e2e_say "through the proxy in $(e2e_since "$t0") s: $(grep -c 'Request.*CONNECT' "$QB_RIG_DIR/tinyproxy.log") CONNECTs; on the direct way since: new TCP and UDP $(lab exec server nft list counter inet qbproxy direct | grep -o 'packets [0-9]*'), TCP of older connections $(lab exec server nft list counter inet qbproxy late | grep -o 'packets [0-9]*'), other $(lab exec server nft list counter inet qbproxy other | grep -o 'packets [0-9]*')"
qbc "$e2e_work/err5d" disconnect >/dev/null || e2e_fail "disconnect failed: $(cat "$e2e_work/err5d")"
disconnected_again "the connect through the proxy"
lab exec server nft delete table inet qbproxy
lab exec server sh -c 'kill "$(cat "$1")"' proxy "$QB_RIG_DIR/tinyproxy.pid"
out=$(qbc "$e2e_work/err6" --json logout)
rc=$?
{ [ "$rc" = 0 ] && [ "$out" = '{"loggedIn":false,"disconnected":false}' ]; } ||
  e2e_fail "logout: exit $rc: $out $(cat "$e2e_work/err6")"
e2e_snapshot "$e2e_work/after"
e2e_same "$e2e_work/before" "$e2e_work/after" "after the connects"

e2e_finish
