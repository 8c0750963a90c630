#!/usr/bin/env bash
# The controller's speed experiment in the lab, as the lab's ordinary user in
# the client host (qb-connection-lab), through the real helper. So that a
# test runs when asked, the tool makes the plan session itself rather than
# through the plan path (the core's plan builder over the controller's
# directory from the account stand-in) and records the session and the plan
# run around it; the run's driver is the controller's own, fed each status
# of the session by the tool. The test point is the lab's speed point on
# the internet host, reached through the tunnel (QB_LAB_NODE_POINT); it
# answers the whole 25 MB blob to every download request. The lab has no
# trace service and no NetworkManager: the fingerprint's public address is
# the client's own (QB_LAB_PUBLIC_ADDR, the learning context needs its
# prefix) and the network is not metered (QB_LAB_UNMETERED).
# - an automatic test: the tool shortens the driver's 60 s start delay to
#   $quiet s ("experiment auto $quiet"; the driver's wait line still names
#   60 s), so the first tick that may start it finds the cost reading not
#   there yet and the next one, 5 s later, starts it; it runs through the
#   tunnel and the ledger holds one settled challenger entry that charged
#   the tunnel's bytes of the test;
# - the benchmark, in the same session right after: curl through the tunnel
#   to the same point, the blob down and 10 MB up, printed beside the
#   experiment's own figures as "bench: ...";
# - a user test: a plan session whose request only the user may start, the
#   user's test on it once the session is 10 s up (the driver's own delay),
#   its record in the connection history (speed source "experiment") and a
#   second, settled user-test entry in the ledger;
# - a point answering 200 with a short body, for a controller of its own: the
#   test moves what came, one settled entry charged once, nothing crashes.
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
eval "$(lab env | grep -E '^QB_RIG_(SPEED_ADDR|SPEED_NAME|SPEED_NODE_PORT|ACCOUNT_CA|CLIENT_ADDR|SERVER_NAME|DIR)=')"
e2e_helper_start

readonly quiet=10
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

# busy_refused: the experiment after the log mark $e was refused because
# other processes kept the machine's CPU busy: the gate doing its job on a
# loaded test machine (CTest runs the sanitized labs side by side), not a
# fault of the experiment.
busy_refused() { log_since "$e" | grep -q '^experiment: not run (gateClosed: other processes keep the CPU busy)'; }
readonly busy_tries=4
# auto_experiment WHAT: the automatic test of a new plan session, until its
# summary line; the log mark before it stays in $e. A run the gate refused
# for the machine's load is tried again in a new session, each retry said.
auto_experiment() {
  local try
  for ((try = 1; try <= busy_tries; try++)); do
    auto_experiment_once "$1"
    busy_refused || return 0
    [ "$try" -lt "$busy_tries" ] || break
    e2e_say "$1: the machine's CPU was busy, the gate refused the test (try $try of $busy_tries): again in a new session"
    disconnect_tool
    sleep 5
  done
  e2e_fail "$1: the gate refused the test for the machine's load $busy_tries times: $(experiment_lines "$e")"
}
auto_experiment_once() {
  local m
  e=$(err_mark)
  m=$(mark)
  send "experiment auto $quiet"
  wait_line "$m" '^(ok|failed) experiment auto' $((30 * e2e_scale)) || e2e_die "$1: the plan was not sent: $(shown) $(tail -n 5 "$err")"
  wait_line "$m" '^ok experiment auto' 1 || e2e_die "$1: the plan failed: $(after "$m" | tr '\n' ';') $(tail -n 5 "$err")"
  wait_line "$m" '^vpn connected' $((60 * e2e_scale)) || e2e_die "$1: the plan session did not connect: $(shown)"
  wait_log "$e" '^experiment: (ran|not run|failed|no quiet)' $((quiet + 60)) ||
    e2e_die "$1: no experiment: $(experiment_lines "$e") $(grep -v "udp watch" "$err" | tail -n 20)"
  # The summary's notes follow it at once.
  sleep 0.5
  ! log_since "$e" | grep -q '^experiment: \(failed\|the result hook failed\|keeping its speed failed\)' ||
    e2e_fail "$1: the experiment failed: $(experiment_lines "$e")"
}
# ran_bytes: "DOWN UP" of the summary line after the log mark $e.
ran_bytes() { log_since "$e" | sed -En 's/^experiment: ran ([0-9]+) B down, ([0-9]+) B up.*/\1 \2/p' | head -n 1; }
# check_ledger WHAT N KIND: the ledger holds N entries, its newest a settled
# KIND that charged at least what the test moved (the tunnel's bytes, once).
check_ledger() {
  local line kind state down up moved_down moved_up
  line=$(command_line ledger '^ledger ' 5)
  # shellcheck disable=SC2086 # the entries' words
  set -- "$1" "$2" "$3" $line
  [ "$5" = "$2" ] || e2e_fail "$1: the ledger holds $5 entries, not $2: $line"
  read -r kind state down up <<<"$(awk '{ print $(NF - 3), $(NF - 2), $(NF - 1), $NF }' <<<"$line")"
  read -r moved_down moved_up <<<"$(ran_bytes)"
  [ "$kind $state" = "$3 committed" ] || e2e_fail "$1: the ledger's newest entry is not a settled $3: $line"
  if [ -z "$moved_down" ]; then
    e2e_fail "$1: no summary line: $(experiment_lines "$e")"
    return
  fi
  if [ "${down:-0}" -lt "$moved_down" ] || [ "${up:-0}" -lt "$moved_up" ]; then
    e2e_fail "$1: the ledger charged $down/$up B for a test that moved $moved_down/$moved_up B: $line"
  fi
  e2e_say "$1: $line (moved $moved_down B down, $moved_up B up)"
}
# curl_rate down|up: one transfer through the tunnel to the node point the
# experiment used, as "BYTES SECONDS MBITS".
curl_rate() {
  local url=https://$QB_RIG_SERVER_NAME:$QB_RIG_SPEED_NODE_PORT answer
  local curl=(curl -s -o /dev/null --max-time 30 --cacert "$QB_RIG_ACCOUNT_CA"
    --resolve "$QB_RIG_SERVER_NAME:$QB_RIG_SPEED_NODE_PORT:$QB_RIG_SPEED_ADDR")
  if [ "$1" = down ]; then
    answer=$(in_client "${curl[@]}" -w '%{size_download} %{time_total}' "$url/__down?bytes=25000000")
  else
    # 10 MB of zeros.
    answer=$(in_client sh -c 'head -c 10000000 /dev/zero | "$@"' up "${curl[@]}" -X POST --data-binary @- \
      -w '%{size_upload} %{time_total}' "$url/__up")
  fi
  awk '{ printf "%d %.3f %.1f\n", $1, $2, ($2 > 0 ? $1 * 8 / $2 / 1000000 : 0) }' <<<"$answer"
}
# direction_figures download|upload: the test's own figures of a direction.
direction_figures() {
  log_since "$e" | sed -En "s/^experiment: $1: .*window closed at ([0-9]+) ms.*counted ([0-9.]+) MB.*over the window ([0-9.]+) Mbit\/s counted, ([0-9.]+) Mbit\/s in the tunnel.*/\2 MB in \1 ms, \3 Mbit\/s counted, \4 Mbit\/s in the tunnel/p" | head -n 1
}

# 1. An automatic test on a plan session, then curl to the same point
# through the same session.
start_tool 1
auto_experiment auto
log_since "$e" | grep -q '^experiment: ran ' || e2e_fail "auto: the test did not run: $(experiment_lines "$e")"
log_since "$e" | grep -q '(tunnel [0-9]* B down, [0-9]* B up)' || e2e_fail "auto: no tunnel figures: $(experiment_lines "$e")"
e2e_say "auto: $(experiment_lines "$e")"
check_ledger auto 1 challenger
exp_down=$(direction_figures download)
exp_up=$(direction_figures upload)
read -r curl_down_bytes curl_down_s curl_down_mbps <<<"$(curl_rate down)"
read -r curl_up_bytes curl_up_s curl_up_mbps <<<"$(curl_rate up)"
[ "${curl_down_bytes:-0}" -gt 0 ] || e2e_fail "bench: curl moved nothing down through the tunnel"
disconnect_tool

# 2. The user's test: a plan session whose request only the user may start;
# the test runs once the session is 10 s up and writes its history record.
for ((try = 1; try <= busy_tries; try++)); do
  e=$(err_mark)
  line=$(command_line 'experiment user' '^(usertest|failed experiment user)' $((200 * e2e_scale)))
  if ! busy_refused || [ "$try" -ge "$busy_tries" ]; then break; fi
  e2e_say "user: the machine's CPU was busy, the gate refused the test (try $try of $busy_tries): again in a new session"
  disconnect_tool
  sleep 5
done
[ "$line" = "usertest done" ] || e2e_fail "user: the test did not end plainly: $line $(experiment_lines "$e")"
log_since "$e" | grep -q '^experiment: ran ' || e2e_fail "user: the test did not run: $(experiment_lines "$e")"
record=$(command_line session '^session ' 10 | sed 's/^session //')
for f in downMbps upMbps; do
  v=$(field "$record" "$f")
  if ! [[ $v =~ ^[0-9.e+-]+$ ]] || [ "$v" = 0 ]; then e2e_fail "user: the history record's $f is '$v': $record"; fi
done
[ "$(field "$record" speedSource)" = '"experiment"' ] || e2e_fail "user: the record is not the experiment's: $record"
[ "$(field "$record" auto)" = true ] || e2e_fail "user: the record is not Automatic: $record"
user_down=$(field "$record" downMbps) user_up=$(field "$record" upMbps)
e2e_say "user: $(experiment_lines "$e")"
check_ledger user 2 userTest
disconnect_tool
lab_tool_end

# 3. A point that answers 200 with a short body, for a controller of its own
# (a fresh ledger): the test moves what came, one settled entry, no crash.
readonly short_port=9444
short=$QB_RIG_DIR/short-point
mkdir -p "$short"
cat >"$short/nginx.conf" <<EOF
user root;
worker_processes 1;
pid $short/nginx.pid;
error_log $short/error.log;
events { worker_connections 256; }
http {
  access_log off;
  client_body_temp_path $short/body;
  proxy_temp_path $short/proxy;
  fastcgi_temp_path $short/fcgi;
  uwsgi_temp_path $short/uwsgi;
  scgi_temp_path $short/scgi;
  client_max_body_size 0;
  server {
    listen $QB_RIG_SPEED_ADDR:$short_port ssl;
    ssl_certificate $QB_RIG_DIR/pki/$QB_RIG_SPEED_NAME.pem;
    ssl_certificate_key $QB_RIG_DIR/pki/$QB_RIG_SPEED_NAME.key;
    location = /__down { default_type application/octet-stream; return 200 'short body'; }
    location = /__up { return 200 ''; }
  }
}
EOF
lab exec internet nginx -e "$short/error.log" -c "$short/nginx.conf" </dev/null >"$short/start.log" 2>&1 ||
  e2e_die "the short point did not start: $(cat "$short/start.log" "$short/error.log" 2>/dev/null)"
QB_RIG_SPEED_NODE_PORT=$short_port start_tool 2
auto_experiment short
log_since "$e" | grep -q '^experiment: \(ran\|not run\) ' || e2e_fail "short: no summary: $(experiment_lines "$e")"
e2e_say "short: $(experiment_lines "$e")"
check_ledger short 1 challenger
disconnect_tool
lab_tool_end
[ -s "$short/nginx.pid" ] && lab exec internet kill "$(cat "$short/nginx.pid")"

e2e_say "bench: one lab session, through the tunnel to the node point $QB_RIG_SPEED_ADDR:$QB_RIG_SPEED_NODE_PORT (the whole 25 MB blob per request): the automatic experiment (8 flows; its own log figures) download ${exp_down:-?}, upload ${exp_up:-?}; the user test's witness rates (its history record, the next session) ${user_down:-?} / ${user_up:-?} Mbit/s; curl right after the automatic one (1 flow) download $curl_down_bytes B in $curl_down_s s = $curl_down_mbps Mbit/s, upload $curl_up_bytes B in $curl_up_s s = $curl_up_mbps Mbit/s"
e2e_finish
