#!/usr/bin/env bash
# The line test of the desktop app in the lab, disconnected, as the lab's
# ordinary user in the client host (qb-connection-lab). The build's speed
# hosts are the lab's speed point on 8443, its certificate from the lab's
# CA (verified: the shipped build pins no keys for such points); the CDN
# provider's point is the lab point's node port. The client's own link is
# lowered to MTU 1420 and the user's group may open ICMP sockets:
# - the direct ranking's server: rates from its own point, the path probe
#   outside the tunnel reports 1420;
# - the chosen point stopped (its port refused): the CDN point measures,
#   and with the whole speed point stopped nothing does;
# - through a tinyproxy proxy: rates through it, no path probe;
# - the Automatic plan's first server (the helper hosts plans), and the
#   user's own server over it;
# - a connect during a run (the point's answers slowed): the run stops, its
#   connections are gone (ss in the client host) and the earlier result
#   stays.
#
#   line_test_lab_test.sh BUILD_DIR
set -uo pipefail
# shellcheck source=tests/e2e/lib.sh
. "$(dirname "$0")/../../../tests/e2e/lib.sh"
# shellcheck source=app/tests/connection/lab_tool.sh
. "$(dirname "$0")/../connection/lab_tool.sh"
e2e_init app_line_test "${1:-}"
tool=$build/app/connection/qb-connection-lab
if [ ! -x "$tool" ]; then
  echo "qb-connection-lab is not built in $build: skipped"
  exit 77
fi
command -v tinyproxy >/dev/null || {
  echo "tinyproxy is not installed: skipped"
  exit 77
}
e2e_lab_up
eval "$(lab env | grep -E '^QB_RIG_(SPEED_ADDR|SPEED_NAME|SPEED_NODE_PORT|SPEED_LS_PORT|ACCOUNT_CA|ACCOUNT_ADDR|ACCOUNT_NAME)=')"
e2e_helper_start

readonly narrow=1420 proxy_port=3128 builtin_ip=198.51.100.11
# The built-in address of buc-1 leads to the lab's server, which answers
# its echoes.
lab exec server ip addr add "$builtin_ip/32" dev lo || e2e_die "cannot give the server $builtin_ip"
in_client ip link set dev eth0 mtu "$narrow" || e2e_die "cannot lower the client's link to $narrow"
in_client ip route flush cache
in_client sysctl -qw net.ipv4.ping_group_range="0 2147483647" || e2e_die "cannot set ping_group_range"

start_tool() {
  lab_tool_env=("QB_LAB_NODE_POINT=$QB_RIG_SPEED_ADDR:$QB_RIG_SPEED_NODE_PORT" "QB_LAB_NODE_CA=$QB_RIG_ACCOUNT_CA"
    "QB_LAB_LINE_POINTS=$QB_RIG_SPEED_NAME=buc-1" "QB_LAB_CDN_SPEED=https://$QB_RIG_SPEED_NAME:$QB_RIG_SPEED_NODE_PORT"
    "QB_LAB_UNMETERED=1" "$@")
  lab_tool_start "$tool" "$run_no"
  run_no=$((run_no + 1))
  wait_line 0 '^vpn disconnected' $((10 * e2e_scale)) || e2e_die "the controller did not start: $(cat "$out" "$err")"
}
run_no=1
# The newest line test state after line FROM, as JSON.
state_after() { after "$1" | sed -n 's/^line //p' | tail -n 1; }
target_after() { after "$1" | sed -n 's/^linetarget //p' | tail -n 1; }
# line_test: one test to its end; its state in $state, its target in
# $target, its path log line in $path_line.
line_test() {
  local m e
  m=$(mark)
  e=$(err_mark)
  send linetest
  wait_line "$m" '^(ok|failed) linetest$' $((120 * e2e_scale)) || e2e_die "the line test did not end: $(shown)"
  grep -q '^ok linetest$' < <(after "$m") || e2e_die "the line test failed: $(after "$m" | tr '\n' ';')"
  state=$(state_after "$m")
  target=$(target_after "$m")
  path_line=$(log_since "$e" | grep '^line test: ' | tr '\n' ';')
  [ -n "$state" ] || e2e_die "no line state: $(shown)"
}
expect() {
  local what=$1 name=$2 want=$3 got
  got=$(field "$state" "$name")
  [ "$got" = "$want" ] || e2e_fail "$what: $name is $got, not $want: $state"
}
rated() {
  local what=$1 f v
  for f in downMbps upMbps; do
    v=$(field "$state" "$f")
    [[ $v =~ ^[0-9.]+$ ]] && [ "$v" != 0 ] || e2e_fail "$what: $f is '$v': $state"
  done
}

# 1. The direct ranking's server, measured on its own point; the path to
# its address outside the tunnel passes 1420.
start_tool
line_test
read -r server source address <<<"$target"
[ "$source" = LineTestSource.ranking ] || e2e_fail "ranking: the source is $source ($target)"
rated ranking
expect ranking fellBack false
expect ranking viaProxy false
expect ranking pathMtu "$narrow"
expect ranking pathMtuMeasured true
[ "$path_line" = "line test: path MTU to $server: at least $narrow;" ] || e2e_fail "ranking: the path line is '$path_line'"
e2e_say "ranking: $target; $state; $path_line"

# 2. The chosen point stopped: its port refused on the speed host, the CDN
# point (the node port) measures; then the whole point stopped.
lab exec internet nft -f - <<EOF || e2e_die "nft on the internet host failed"
table inet qbline {
  chain input {
    type filter hook input priority -10; policy accept;
    tcp dport $QB_RIG_SPEED_LS_PORT reject with tcp reset
  }
}
EOF
line_test
rated "point refused"
expect "point refused" measured '"CDN"'
expect "point refused" fellBack true
e2e_say "point refused: $state"
lab exec internet nft delete table inet qbline || e2e_die "cannot drop the refusal"
lab speed-stop 2>>"$e2e_work/lab.log" || e2e_die "the speed point did not stop"
line_test
# The CDN point was the last asked: the card shows that nothing answered.
expect "point stopped" downMbps null
expect "point stopped" upMbps null
expect "point stopped" fellBack true
e2e_say "point stopped: $state"
lab speed-start 2>>"$e2e_work/lab.log" || e2e_die "the speed point did not start again"

# 3. Through tinyproxy on the server host's client side: rates through it,
# no path probe.
# shellcheck disable=SC2016 # expanded in the server host
lab exec server sh -c 'printf "%s %s\n" "$1" "$2" >>/etc/hosts' hosts "$QB_RIG_SPEED_ADDR" "$QB_RIG_SPEED_NAME" ||
  e2e_die "cannot name the speed point on the server host"
cat >"$QB_RIG_DIR/line-tinyproxy.conf" <<EOF
Port $proxy_port
Listen $QB_RIG_SERVER_ADDR
Timeout 60
MaxClients 40
Allow $QB_RIG_CLIENT_ADDR
ConnectPort $QB_RIG_SPEED_LS_PORT
ConnectPort $QB_RIG_SPEED_NODE_PORT
LogLevel Connect
EOF
# shellcheck disable=SC2016 # expanded in the server host
lab exec server sh -c 'tinyproxy -d -c "$1" >"$2" 2>&1 </dev/null & echo $! >"$3"' proxy \
  "$QB_RIG_DIR/line-tinyproxy.conf" "$QB_RIG_DIR/line-tinyproxy.log" "$QB_RIG_DIR/line-tinyproxy.pid" ||
  e2e_die "tinyproxy did not start"
for _ in $(seq 1 $((50 * e2e_scale))); do
  lab exec server sh -c "ss -ltn | grep -q ':$proxy_port '" && break
  sleep 0.1
done
send "proxy $QB_RIG_SERVER_ADDR:$proxy_port"
line_test
rated proxy
expect proxy viaProxy true
expect proxy pathMtuMeasured false
expect proxy pathMtu null
[ -z "$path_line" ] || e2e_fail "proxy: a path probe ran: $path_line"
grep -q "$QB_RIG_SPEED_NAME:$QB_RIG_SPEED_LS_PORT" "$QB_RIG_DIR/line-tinyproxy.log" ||
  e2e_fail "proxy: tinyproxy did not carry the test: $(tail -n 5 "$QB_RIG_DIR/line-tinyproxy.log")"
e2e_say "proxy: $state"
send "proxy off"
lab exec server sh -c 'kill "$(cat "$1")"' stop "$QB_RIG_DIR/line-tinyproxy.pid"

# 4. A connect during a run: the point's answers slowed so the download
# lasts, the run stops at the connect, its connections are gone and the
# earlier result stays.
line_test
earlier=$state
lab exec internet nft -f - <<EOF || e2e_die "nft on the internet host failed"
table inet qbslow {
  chain output {
    type filter hook output priority -10; policy accept;
    tcp sport { $QB_RIG_SPEED_LS_PORT, $QB_RIG_SPEED_NODE_PORT } limit rate over 512 kbytes/second drop
  }
}
EOF
open_tests() { in_client ss -Htn state established "( dport = :$QB_RIG_SPEED_LS_PORT or dport = :$QB_RIG_SPEED_NODE_PORT )" | wc -l; }
m=$(mark)
send "linetest start"
for _ in $(seq 1 $((200 * e2e_scale))); do
  [ "$(open_tests)" -gt 0 ] && break
  sleep 0.1
done
# Past the latency probes' short connects: the slowed transfer itself.
sleep 1
[ "$(open_tests)" -gt 0 ] || e2e_die "the run holds no connection to the point: $(after "$m" | tr '\n' ';')"
send connect
wait_line "$m" '^line .*"testing":false' $((30 * e2e_scale)) || e2e_fail "the run did not stop at the connect: $(after "$m" | tr '\n' ';')"
left=1
for _ in $(seq 1 $((50 * e2e_scale))); do
  left=$(open_tests)
  [ "$left" = 0 ] && break
  sleep 0.1
done
[ "$left" = 0 ] || e2e_fail "connect during the run: $left connections to the point are left: $(in_client ss -tn)"
stopped=$(state_after "$m")
[ "$stopped" = "$earlier" ] || e2e_fail "connect during the run: the state is $stopped, not the earlier $earlier"
wait_line "$m" '^linetest (done|failed)' $((30 * e2e_scale)) || e2e_fail "the stopped run did not end"
wait_line "$m" '^vpn connected' $((60 * e2e_scale)) || e2e_fail "the connect did not come up: $(after "$m" | tr '\n' ';')"
[ "$(state_after "$m")" = "$earlier" ] || e2e_fail "the stopped run wrote a result: $(state_after "$m")"
lab exec internet nft delete table inet qbslow || e2e_die "cannot drop the slowing"
m=$(mark)
send disconnect
wait_line "$m" '^ok disconnect$' $((30 * e2e_scale)) || e2e_die "no disconnect: $(shown)"
wait_line "$m" '^vpn disconnected' $((30 * e2e_scale)) || e2e_die "no disconnected state: $(shown)"
e2e_say "connect during the run: stopped, no connection left, earlier result kept"
lab_tool_end

# 5. The Automatic plan's first server while the helper hosts plans; the
# user's own server over it.
start_tool QB_LAB_PLANS=1
line_test
read -r server source address <<<"$target"
[ "$source" = LineTestSource.plan ] || e2e_fail "plan: the source is $source ($target)"
expect plan source '"LineTestSource.plan"'
expect plan manual false
rated plan
e2e_say "plan: $target; $state"
send "server buc-1"
line_test
read -r server source address <<<"$target"
[ "$source $server" = "LineTestSource.manual buc-1" ] || e2e_fail "manual: the target is $target"
expect manual manual true
expect manual target '"Romania 1"'
rated manual
e2e_say "manual: $target; $state"
lab_tool_end

e2e_finish
