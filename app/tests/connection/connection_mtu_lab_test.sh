#!/usr/bin/env bash
# The desktop app's pre-connect MTU seed in the lab, as the lab's ordinary
# user in the client host (qb-connection-lab), with the link between the
# client and the server host lowered to 1480:
# - while net.ipv4.ping_group_range of the client host excludes the user,
#   the probe cannot run and says so ("cannot probe (...)"), and no seed is
#   sent;
# - with the user's group inside the range, the probe from that user (not
#   root) finds 1472, the largest probed size that passes; the seed is
#   1472 - 93 = 1379, and the helper's connect request carries MTU 1379;
# - the benchmark: the connect's time with Automatic tuning on beside off,
#   five connects each, printed as "bench: ...".
#
#   connection_mtu_lab_test.sh BUILD_DIR
set -uo pipefail
# shellcheck source=tests/e2e/lib.sh
. "$(dirname "$0")/../../../tests/e2e/lib.sh"
e2e_init app_connection_mtu "${1:-}"
tool=$build/app/connection/qb-connection-lab
if [ ! -x "$tool" ]; then
  echo "qb-connection-lab is not built in $build: skipped"
  exit 77
fi
e2e_lab_up
e2e_helper_start

readonly link_mtu=1480 path=1472 seed=1379
# Both ends of the client's link: the client's stack refuses what is larger
# than its own MTU, the server's drops it.
lab exec client ip link set dev eth0 mtu "$link_mtu" || e2e_die "cannot lower the client's link MTU"
lab exec server ip link set dev eth0 mtu "$link_mtu" || e2e_die "cannot lower the server's link MTU"
# The built-in address of buc-1 (the ranking's first endpoint, dialled by
# address) belongs to the lab's server too, as its names lead there.
readonly builtin_ip=198.51.100.11
lab exec server ip addr add "$builtin_ip/32" dev lo || e2e_die "cannot give the server $builtin_ip"
e2e_say "client link MTU $link_mtu; ping_group_range at start $(in_client cat /proc/sys/net/ipv4/ping_group_range | tr '\t' ' ')"

run_no=0
# A new controller (a new app start): its sender chain starts at the first
# sender again.
start_tool() {
  run_no=$((run_no + 1))
  lab_tool_start "$tool" "$run_no"
  wait_line 0 '^vpn disconnected' $((10 * e2e_scale)) || e2e_die "the controller did not start: $(cat "$out" "$err")"
  grep -qx 'engine helper' "$out" || e2e_die "the controller did not choose the helper engine: $(shown)"
}

# shellcheck source=app/tests/connection/lab_tool.sh
. "$(dirname "$0")/lab_tool.sh"
# The app log's lines (standard error) after line FROM of it.
# connect_once: connect, wait for it, print the command's time, disconnect.
connect_once() {
  local m
  m=$(mark)
  send connect
  wait_line "$m" '^vpn connected' $((60 * e2e_scale)) || e2e_die "no connected state: $(shown) $(tail -n 5 "$err")"
  wait_line "$m" '^took connect ' $((10 * e2e_scale)) || e2e_die "the connect did not end: $(shown)"
  tail -n "+$((m + 1))" "$out" | awk '$1 == "took" && $2 == "connect" { print $3; exit }'
  m=$(mark)
  send disconnect
  wait_line "$m" '^ok disconnect$' $((30 * e2e_scale)) || e2e_die "no disconnect: $(shown)"
  wait_line "$m" '^vpn disconnected' $((30 * e2e_scale)) || e2e_die "no disconnected state: $(shown)"
}
requested() { e2e_helper_log_since_start | grep 'connect requested: ' | tail -n 1; }

# 1. The user's group outside the range: the probe is refused.
in_client sysctl -qw net.ipv4.ping_group_range="1 0" || e2e_die "cannot set ping_group_range"
start_tool
e=$(err_mark)
refused=$(connect_once)
line=$(log_since "$e" | grep '^mtu: path to ' | head -n 1)
case $line in
  *"cannot probe (no sender ("*"ping_group_range excludes"*) e2e_say "refused: $line" ;;
  *) e2e_fail "no 'cannot probe' line with the group outside the range: ${line:-none}; $(log_since "$e" | grep '^mtu' | tr '\n' ';')" ;;
esac
! log_since "$e" | grep -q '(seed ' || e2e_fail "a seed without a probe: $(log_since "$e" | grep '^mtu' | tr '\n' ';')"

lab_tool_end

# 2. The user's group inside the range: the probe finds the path.
in_client sysctl -qw net.ipv4.ping_group_range="0 2147483647" || e2e_die "cannot set ping_group_range"
start_tool
e=$(err_mark)
probed=$(connect_once)
log_since "$e" | grep -qxF "mtu: path to buc-1: $path" ||
  e2e_fail "no path line of $path: $(log_since "$e" | grep '^mtu' | tr '\n' ';')"
log_since "$e" | grep -q "^mtu: request $seed instead of [0-9]* (seed $seed)" ||
  e2e_fail "no request of the seed $seed: $(log_since "$e" | grep '^mtu' | tr '\n' ';')"
requested | grep -q "MTU $seed" || e2e_fail "the connect request does not carry MTU $seed: $(requested)"
e2e_say "probed: $(log_since "$e" | grep -E '^(mtu|connect plan):' | tr '\n' ';')"

# 3. The benchmark: five connects each way; the path is remembered now, so
# no probe runs (its cost is the probed connect above).
auto_times=()
for _ in 1 2 3 4 5; do auto_times+=("$(connect_once)"); done
m=$(mark)
send 'auto off'
wait_line "$m" '^ok auto off$' 10 || e2e_die "the setting did not change: $(shown)"
e=$(err_mark)
manual_times=()
for _ in 1 2 3 4 5; do manual_times+=("$(connect_once)"); done
log_since "$e" | grep -q '^connect plan: buc-[12] .*, manual ' ||
  e2e_fail "no manual plan line: $(log_since "$e" | grep '^connect plan' | tr '\n' ';')"
e2e_say "manual connects' MTU lines: $(log_since "$e" | grep '^mtu' | sort | uniq -c | tr '\n' ';')"
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
e2e_say "bench: connect (command to its end, ms), first of a controller: Automatic, probe refused $refused, probe ran $probed; later: Automatic ${auto_times[*]} (median $(median "${auto_times[@]}")); manual ${manual_times[*]} (median $(median "${manual_times[@]}"))"

lab_tool_end
e2e_finish
