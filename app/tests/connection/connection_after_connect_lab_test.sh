#!/usr/bin/env bash
# The after-connect work of the desktop app's controller in the lab, as the
# lab's ordinary user in the client host (qb-connection-lab), through the
# real helper. The probe target (1.1.1.1, the build's first public resolver,
# given to the internet host) lies behind the server's link to the internet
# host, narrowed to 1420 where the check says; a host route takes the probes
# outside the tunnel, as in the helper's MTU ladder check. The app's own echo is refused (the
# user's group outside ping_group_range), so the ladder measures with the
# helper's "mtuProbe". The quick test's node point is the lab's speed point
# on the internet host, reached through the tunnel (QB_LAB_NODE_POINT):
# - the first connect with the link at 1500: Automatic asks 1400 on a new
#   network, the ladder raises the live tunnel to 1500 through the helper
#   ("setMtu"); the session record holds mtu 1500 (tested) and the quick
#   test's latency and rates;
# - with the link narrowed to 1420, the next connect after the 30 s gap asks
#   what the network kept, and the ladder finds 1420 through "mtuProbe" and
#   lowers the live tunnel to it; the record holds 1420 and new rates;
# - the next connect on the same network within 30 s logs the skipped line;
# - a new controller with the speed point stopped: the quick test records
#   "testPointUnreachable" and no rates;
# - the benchmark, one run: the time from "connected" to the end of the
#   after-connect work (the view's testing flag falling) beside qbctl
#   mtuprobe finding the same path by bisection on a session of its own,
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

readonly far=1.1.1.1 narrow=1420 wide=1500 internet=198.51.100.2
lab exec internet ip addr add "$far/32" dev lo || e2e_die "cannot give the internet host $far"
lab exec server ip route replace "$far/32" via "$internet" || e2e_die "cannot route $far on the server"
lab exec server ip link set dev eth1 mtu "$narrow" || e2e_die "cannot narrow the server's eth1"
# The probes outside the tunnel (the tunnel's split routes are less
# specific), and no path MTU the kernel learnt before.
in_client ip route replace "$far/32" via "$QB_RIG_SERVER_ADDR" dev eth0 || e2e_die "cannot route $far outside the tunnel"
in_client ip route flush cache
in_client sysctl -qw net.ipv4.ping_group_range="1 0" || e2e_die "cannot set ping_group_range"

log_since() { tail -n "+$(($1 + 1))" "$err" | sed -n 's/^log: //p'; }
err_mark() { wc -l <"$err"; }
adapter_mtu() { in_client cat /sys/class/net/vpn_vpn/mtu; }
after() { tail -n "+$(($1 + 1))" "$out"; }
# The newest session record, on one line.
session_record() {
  local m
  m=$(mark)
  send session
  wait_line "$m" '^session ' 10 || e2e_die "no session line: $(shown)"
  after "$m" | sed -n 's/^session //p' | head -n 1
}
# field JSON NAME: a top-level field of a record as JSON ("null" when
# missing).
field() {
  python3 -c 'import json, sys; print(json.dumps(json.loads(sys.argv[1]).get(sys.argv[2]), separators=(",", ":")))' "$1" "$2"
}
start_tool() {
  lab_tool_env=("QB_LAB_PROBE_TARGETS=$far" "QB_LAB_NODE_POINT=$QB_RIG_SPEED_ADDR:$QB_RIG_SPEED_NODE_PORT"
    "QB_LAB_NODE_CA=$QB_RIG_ACCOUNT_CA")
  lab_tool_start "$tool" "$1"
  wait_line 0 '^vpn disconnected' $((10 * e2e_scale)) || e2e_die "the controller did not start: $(cat "$out" "$err")"
  grep -qx 'engine helper' "$out" || e2e_die "the controller did not choose the helper engine: $(shown)"
}
# connect_measured: connects and waits until the after-connect work ended
# (its measurement flag fell, or nothing measured within 20 s); prints
# "after-connect MS" when it ended, else nothing.
connect_measured() {
  local m
  m=$(mark)
  send connect
  wait_line "$m" '^vpn connected' $((60 * e2e_scale)) || e2e_die "no connected state: $(shown) $(tail -n 5 "$err")"
  wait_line "$m" '^ok connect$' $((10 * e2e_scale)) || e2e_die "the connect did not end: $(shown)"
  if wait_line "$m" '^testing true' 5; then
    wait_line "$m" '^after-connect ' $((60 * e2e_scale)) || e2e_die "the after-connect work did not end: $(shown)"
    after "$m" | sed -n 's/^after-connect //p' | head -n 1
  fi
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

# check_ladder FROM MTU WHAT [rates]: the after-connect work since line FROM
# of the log measured MTU and set it live through the helper, the adapter has
# it, and the session record holds it; with "rates", also the quick test's
# latency and rates, without errors (a later connect on a network whose
# profile is measured and holding up runs no quick test).
check_ladder() {
  local from=$1 mtu=$2 what=$3 rates=${4:-} mtu_lines quick record f v
  mtu_lines=$(log_since "$from" | grep -E '^mtu' | tr '\n' ';')
  quick=$(log_since "$from" | grep '^quick test' | tr '\n' ';')
  log_since "$from" | grep -q "^mtu: MtuLadderOutcome(measured $mtu, keep, live $mtu" ||
    e2e_fail "$what: the ladder did not measure and set $mtu: $mtu_lines"
  [ "$(adapter_mtu)" = "$mtu" ] || e2e_fail "$what: the tunnel adapter's MTU is $(adapter_mtu), not $mtu"
  e2e_log_has "tunnel MTU set live to $mtu" || e2e_fail "$what: the helper did not set $mtu live"
  record=$(session_record)
  [ "$(field "$record" mtuTested)" = true ] || e2e_fail "$what: the session record is not MTU-tested: $record"
  [ "$(field "$record" mtu)" = "$mtu" ] || e2e_fail "$what: the session record holds mtu $(field "$record" mtu), not $mtu: $record"
  if [ "$rates" = rates ]; then
    for f in latencyMs downMbps upMbps; do
      v=$(field "$record" "$f")
      if ! [[ $v =~ ^[0-9.]+$ ]] || [ "$v" = 0 ]; then e2e_fail "$what: the session record's $f is '$v': $record; $quick"; fi
    done
    [ "$(field "$record" errors)" = "[]" ] || e2e_fail "$what: the quick test recorded errors: $record"
  fi
  e2e_say "$what: $mtu_lines $quick"
}

# 2. The first connect of a controller, the link as wide as the lab's
# (1500): Automatic asks 1400 on a new network, and the ladder raises the
# live tunnel step by step through the helper to 1500, which the network then
# keeps.
lab exec server ip link set dev eth1 mtu "$wide" || e2e_die "cannot widen the server's eth1"
in_client ip route flush cache
start_tool 1
e=$(err_mark)
wide_ms=$(connect_measured)
wide_at=$(e2e_now)
[ -n "$wide_ms" ] || e2e_fail "the first connect measured nothing: $(log_since "$e" | grep -E '^(mtu|quick test)' | tr '\n' ';')"
check_ladder "$e" "$wide" "first connect" rates
disconnect_tool

# 3. The path narrowed to 1420 on the same network, once the 30 s gap is
# over: the connect asks what the network kept, and the ladder lowers the
# live tunnel to 1420.
lab exec server ip link set dev eth1 mtu "$narrow" || e2e_die "cannot narrow the server's eth1"
in_client ip route flush cache
left=$((31 - ($(e2e_now) - wide_at) / 1000000))
[ "$left" -le 0 ] || sleep "$left"
e=$(err_mark)
narrow_ms=$(connect_measured)
[ -n "$narrow_ms" ] || e2e_fail "the narrowed connect measured nothing: $(log_since "$e" | grep -E '^(mtu|quick test)' | tr '\n' ';')"
check_ladder "$e" "$narrow" "narrowed connect"
disconnect_tool

# 4. The next connect on the same network within 30 s: no ladder.
e=$(err_mark)
again_ms=$(connect_measured)
log_since "$e" | grep -q "^mtu: the connect's measurement skipped, a measurement started on this network [0-9]* s ago (at most one in 30 s)" ||
  e2e_fail "no skipped line on the next connect: $(log_since "$e" | grep -E '^mtu' | tr '\n' ';')"
! log_since "$e" | grep -q '^mtu: MtuLadderOutcome' || e2e_fail "a second ladder ran: $(log_since "$e" | grep '^mtu' | tr '\n' ';')"
e2e_say "next connect: after-connect ${again_ms:-none} ms; $(log_since "$e" | grep -E '^(mtu|quick test)' | tr '\n' ';')"
disconnect_tool
lab_tool_end

# 5. A new controller with the speed point stopped.
lab speed-stop 2>>"$e2e_work/lab.log" || e2e_die "the speed point did not stop"
start_tool 2
e=$(err_mark)
connect_measured >/dev/null
record=$(session_record)
[[ $(field "$record" errors) == *'"testPointUnreachable"'* ]] ||
  e2e_fail "no testPointUnreachable in the session record: $record; $(log_since "$e" | grep -E '^(mtu|quick test)' | tr '\n' ';')"
for f in downMbps upMbps; do
  [ "$(field "$record" "$f")" = null ] || e2e_fail "the unreachable point left a $f: $record"
done
disconnect_tool
lab_tool_end
lab speed-start 2>>"$e2e_work/lab.log" || e2e_fail "the speed point did not start again"

e2e_say "bench: connected to the end of the after-connect work (MTU ladder with the helper's probe, then the quick test): raised to $wide ${wide_ms:-?} ms, lowered to $narrow ${narrow_ms:-?} ms; qbctl mtuprobe bisection of the narrowed path $probe_ms ms ($probes probes, $((probe_ms / (probes > 0 ? probes : 1))) ms each)"
e2e_finish
