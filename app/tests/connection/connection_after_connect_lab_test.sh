#!/usr/bin/env bash
# The after-connect work of the desktop app's controller in the lab, as the
# lab's ordinary user in the client host (qb-connection-lab), through the
# real helper. The probe target (1.1.1.1, the build's first public resolver,
# given to the internet host) lies behind the server's link to the internet
# host, narrowed to 1420; a host route takes the probes outside the tunnel,
# as in the helper's MTU ladder check. The app's own echo is refused (the
# user's group outside ping_group_range), so the ladder measures with the
# helper's "mtuProbe". The quick test's node point is the lab's speed point
# on the internet host, reached through the tunnel (QB_LAB_NODE_POINT):
# - the first connect: Automatic asks at most 1407 (the UDP carrier's
#   ceiling) on a new network, below the path, so the ladder measures and
#   keeps the tunnel's own MTU without a live change; the session record
#   holds it (tested), and the quick test's latency and rates;
# - with the link narrowed below the tunnel (1380), the next connect after
#   the 30 s gap: the ladder finds 1380 through "mtuProbe" and lowers the
#   live tunnel to it through "setMtu"; the record holds 1380;
# - the next connect on the same network within 30 s logs the skipped line;
# - a new controller with the speed point stopped: the quick test records
#   "testPointUnreachable" and no rates;
# - the benchmark, one run: the time from "connected" to the end of the
#   after-connect work (the view's testing flag falling) beside qbctl
#   mtuprobe finding the 1420 path by bisection on a session of its own,
#   printed as "bench: ...".
#
#   connection_after_connect_lab_test.sh BUILD_DIR
set -uo pipefail
# shellcheck source=tests/e2e/lib.sh
. "$(dirname "$0")/../../../tests/e2e/lib.sh"
# shellcheck source=app/tests/connection/lab_tool.sh
. "$(dirname "$0")/lab_tool.sh"
e2e_init app_connection_after_connect "${1:-}"
tool=$build/app/connection/qb-connection-lab
if [ ! -x "$tool" ]; then
  echo "qb-connection-lab is not built in $build: skipped"
  exit 77
fi
e2e_lab_up
eval "$(lab env | grep -E '^QB_RIG_(SPEED_ADDR|SPEED_NODE_PORT|ACCOUNT_CA)=')"
e2e_helper_start

readonly far=1.1.1.1 narrow=1420 lower=1380 internet=198.51.100.2
lab exec internet ip addr add "$far/32" dev lo || e2e_die "cannot give the internet host $far"
lab exec server ip route replace "$far/32" via "$internet" || e2e_die "cannot route $far on the server"
lab exec server ip link set dev eth1 mtu "$narrow" || e2e_die "cannot narrow the server's eth1"
# The probes outside the tunnel (the tunnel's split routes are less
# specific), and no path MTU the kernel learnt before. The helper keeps a
# route added on eth0 from drawing traffic out of the tunnel, so a rule
# ahead of its own gives the host route its say.
in_client ip route replace "$far/32" via "$QB_RIG_SERVER_ADDR" dev eth0 || e2e_die "cannot route $far outside the tunnel"
in_client ip rule add to "$far/32" lookup main pref 100 || e2e_die "cannot lead $far to the main table"
in_client ip route flush cache
in_client sysctl -qw net.ipv4.ping_group_range="1 0" || e2e_die "cannot set ping_group_range"

adapter_mtu() { in_client cat /sys/class/net/vpn_vpn/mtu; }
# The newest session record, on one line.
session_record() {
  local m
  m=$(mark)
  send session
  wait_line "$m" '^session ' 10 || e2e_die "no session line: $(shown)"
  after "$m" | sed -n 's/^session //p' | head -n 1
}
start_tool() {
  lab_tool_env=("QB_LAB_PROBE_TARGETS=$far" "QB_LAB_NODE_POINT=$QB_RIG_SPEED_ADDR:$QB_RIG_SPEED_NODE_PORT"
    "QB_LAB_NODE_CA=$QB_RIG_ACCOUNT_CA")
  lab_tool_start "$tool" "$1"
  wait_line 0 '^vpn disconnected' $((10 * e2e_scale)) || e2e_die "the controller did not start: $(cat "$out" "$err")"
  grep -qx 'engine helper' "$out" || e2e_die "the controller did not choose the helper engine: $(shown)"
}
# connect_measured [ladder]: connects, then waits until the after-connect
# work ended (its measurement flag fell; nothing measured when the flag did
# not rise within 5 s) and prints "AFTER LADDER": the work's time from the
# connected state and the time until the ladder's outcome line, in ms ("-"
# when there was none). With "ladder" it waits only for the ladder's line
# and prints its time.
connect_measured() {
  local m e t0 ladder=-
  m=$(mark)
  e=$(err_mark)
  send connect
  wait_line "$m" '^vpn connected' $((60 * e2e_scale)) || e2e_die "no connected state: $(shown) $(tail -n 5 "$err")"
  t0=$(e2e_now)
  wait_line "$m" '^ok connect$' $((10 * e2e_scale)) || e2e_die "the connect did not end: $(shown)"
  if [ "${1:-}" = ladder ]; then
    wait_log "$e" '^mtu: (MtuLadderOutcome|the connect.s measurement skipped)' $((30 * e2e_scale)) ||
      e2e_die "no ladder line: $(lines_since "$e")"
    echo $((($(e2e_now) - t0) / 1000))
    return 0
  fi
  wait_line "$m" '^testing true' 5 || return 0
  if wait_log "$e" '^mtu: MtuLadderOutcome' $((30 * e2e_scale)); then ladder=$((($(e2e_now) - t0) / 1000)); fi
  wait_line "$m" '^after-connect ' $((60 * e2e_scale)) || e2e_die "the after-connect work did not end: $(shown)"
  echo "$(after "$m" | sed -n 's/^after-connect //p' | head -n 1) $ladder"
}
disconnect_tool() {
  local m
  m=$(mark)
  send disconnect
  wait_line "$m" '^ok disconnect$' $((30 * e2e_scale)) || e2e_die "no disconnect: $(shown)"
  wait_line "$m" '^vpn disconnected' $((30 * e2e_scale)) || e2e_die "no disconnected state: $(shown)"
}

# 1. The helper's own probe on the same path, on a session of qbctl's: a
# bisection of packet sizes between 576 (passes) and 1501 (over the link).
# Without a host the helper probes the build's first public resolver and
# answers true when the size passed.
qbu connect --entries "buc-1=$QB_RIG_SERVER_ADDR" >/dev/null || e2e_die "qbctl's connect was refused"
qb wait connected $((60 * e2e_scale)) >/dev/null || e2e_die "qbctl's session did not connect: $(qb status)"
probe_start=$(e2e_now)
lo=576 hi=1501 probes=0
while [ $((hi - lo)) -gt 1 ]; do
  mid=$(((lo + hi) / 2))
  answer=$(qbu mtuprobe "$mid") || e2e_die "qbctl mtuprobe $mid failed: $answer"
  probes=$((probes + 1))
  case $answer in
    true) lo=$mid ;;
    false) hi=$mid ;;
    *) e2e_die "qbctl mtuprobe $mid answered '$answer'" ;;
  esac
done
probe_ms=$((($(e2e_now) - probe_start) / 1000))
[ "$lo" = "$narrow" ] || e2e_fail "qbctl mtuprobe found $lo, not $narrow"
e2e_say "qbctl mtuprobe: $lo in $probes probes, $probe_ms ms"
qbu disconnect >/dev/null || e2e_die "qbctl's disconnect failed"
qb wait disconnected $((30 * e2e_scale)) >/dev/null || e2e_die "qbctl's session did not end: $(qb status)"
in_client ip route flush cache

# check_record WHAT MTU [rates]: the newest session record is MTU-tested and
# holds MTU; with "rates", also the quick test's latency and rates, without
# errors (a later connect on a network whose profile is measured and holding
# up runs no quick test).
check_record() {
  local what=$1 mtu=$2 rates=${3:-} record f v
  record=$(session_record)
  [ "$(field "$record" mtuTested)" = true ] || e2e_fail "$what: the session record is not MTU-tested: $record"
  [ "$(field "$record" mtu)" = "$mtu" ] || e2e_fail "$what: the session record holds mtu $(field "$record" mtu), not $mtu: $record"
  [ "$rates" = rates ] || return 0
  for f in latencyMs downMbps upMbps; do
    v=$(field "$record" "$f")
    if ! [[ $v =~ ^[0-9.]+$ ]] || [ "$v" = 0 ]; then e2e_fail "$what: the session record's $f is '$v': $record"; fi
  done
  [ "$(field "$record" errors)" = "[]" ] || e2e_fail "$what: the quick test recorded errors: $record"
}
lines_since() { log_since "$1" | grep -E '^(mtu|quick test|session setup)' | tr '\n' ';'; }

# 2. The first connect of a controller over the 1420 path. Automatic asks
# at most the UDP carrier's ceiling on a network without a measured path
# (1500 - 93 = 1407; 1400 by default), so the path does not bound the
# tunnel: the ladder measures the tunnel's own MTU with the helper's probe
# and keeps it, with no live change; the quick test stores its rates.
start_tool 1
e=$(err_mark)
read -r first_ms first_ladder_ms <<<"$(connect_measured)"
first_at=$(e2e_now)
top=$(adapter_mtu)
[ -n "$first_ms" ] || e2e_fail "the first connect measured nothing: $(lines_since "$e")"
[ "$top" -lt "$narrow" ] || e2e_fail "the first connect's tunnel MTU $top is not below the $narrow path"
log_since "$e" | grep -q "^mtu: MtuLadderOutcome(measured $top, keep, 0 changes" ||
  e2e_fail "first connect: the ladder did not measure the tunnel's $top: $(lines_since "$e")"
log_since "$e" | grep -q '^quick test: moved ' || e2e_fail "first connect: no quick test line: $(lines_since "$e")"
check_record "first connect" "$top" rates
e2e_say "first connect (tunnel $top): after-connect $first_ms ms, ladder $first_ladder_ms ms; $(lines_since "$e")"
disconnect_tool

# 3. The path narrowed below the tunnel (1380), once the 30 s gap is over:
# the ladder finds it through "mtuProbe" and lowers the live tunnel to it
# through "setMtu"; the session record holds it. The session ends as soon as
# it does, in its after-connect work: the next connect must come within the
# 30 s of the measurement's start.
lab exec server ip link set dev eth1 mtu "$lower" || e2e_die "cannot narrow the server's eth1 to $lower"
in_client ip route flush cache
left=$((31 - ($(e2e_now) - first_at) / 1000000))
[ "$left" -le 0 ] || sleep "$left"
e=$(err_mark)
lower_ms=$(connect_measured ladder)
log_since "$e" | grep -q "^mtu: MtuLadderOutcome(measured $lower, keep, live $lower" ||
  e2e_fail "narrowed connect: the ladder did not measure and set $lower: $(lines_since "$e")"
[ "$(adapter_mtu)" = "$lower" ] || e2e_fail "narrowed connect: the tunnel adapter's MTU is $(adapter_mtu), not $lower"
e2e_log_has "tunnel MTU set live to $lower" || e2e_fail "narrowed connect: the helper did not set $lower live"
# The record is saved right after the outcome's line.
for _ in $(seq 1 $((30 * e2e_scale))); do
  [ "$(field "$(session_record)" mtu)" = "$lower" ] && break
  sleep 0.1
done
check_record "narrowed connect" "$lower"
e2e_say "narrowed connect: ladder $lower_ms ms; $(lines_since "$e")"
disconnect_tool

# 4. The next connect on the same network within 30 s: no ladder.
e=$(err_mark)
read -r again_ms _ <<<"$(connect_measured)"
log_since "$e" | grep -q "^mtu: the connect's measurement skipped, a measurement started on this network [0-9]* s ago (at most one in 30 s)" ||
  e2e_fail "no skipped line on the next connect: $(lines_since "$e")"
! log_since "$e" | grep -q '^mtu: MtuLadderOutcome' || e2e_fail "a second ladder ran: $(lines_since "$e")"
e2e_say "next connect: after-connect ${again_ms:-none} ms; $(lines_since "$e")"
disconnect_tool
lab_tool_end

# 5. A new controller with the speed point stopped.
lab speed-stop 2>>"$e2e_work/lab.log" || e2e_die "the speed point did not stop"
start_tool 2
e=$(err_mark)
connect_measured >/dev/null
record=$(session_record)
[[ $(field "$record" errors) == *'"testPointUnreachable"'* ]] ||
  e2e_fail "no testPointUnreachable in the session record: $record; $(lines_since "$e")"
for f in downMbps upMbps; do
  [ "$(field "$record" "$f")" = null ] || e2e_fail "the unreachable point left a $f: $record"
done
disconnect_tool
lab_tool_end
lab speed-start 2>>"$e2e_work/lab.log" || e2e_fail "the speed point did not start again"

e2e_say "bench: from connected, over the $narrow path: the after-connect work (size wait, 1 s delay, MTU ladder with the helper's probe, setup wait, quick test) ended after ${first_ms:-?} ms, its ladder's outcome after ${first_ladder_ms:-?} ms; on the $lower path the ladder lowering the tunnel live after ${lower_ms:-?} ms; qbctl mtuprobe bisection of the $narrow path $probe_ms ms ($probes probes, $((probe_ms / (probes > 0 ? probes : 1))) ms each)"
e2e_finish
