#!/usr/bin/env bash
# The user's MTU re-check of a live session in the lab, as the lab's
# ordinary user in the client host (qb-connection-lab, command "mtu
# recheck"): the real MTU tester measures with the helper's probe first,
# its probe targets (the build's public resolvers) pointed at the lab's
# internet host. As in the helper's MTU ladder check, the probes go outside
# the tunnel (a host route in the client host), the path-MTU cache is
# flushed, and the server's link to the internet host is narrowed for the
# test and restored after:
# - with the link as wide as the tunnel, the re-check measures the tunnel's
#   own MTU and keeps it;
# - narrowed below the tunnel's MTU, a second re-check measures the
#   narrowed link, lowers the live tunnel to it through the helper and keeps
#   the lower value for the network (the endpoint memory's "maxMtu").
# The lab's client does not negotiate sizes, so the renegotiation branch of
# the re-check is tested on scripted answers only (mtu_reprobe_test.cpp).
#
#   connection_mtu_recheck_lab_test.sh BUILD_DIR
set -uo pipefail
# shellcheck source=tests/e2e/lib.sh
. "$(dirname "$0")/../../../tests/e2e/lib.sh"
# shellcheck source=app/tests/connection/lab_tool.sh
. "$(dirname "$0")/lab_tool.sh"
e2e_init app_connection_mtu_recheck "${1:-}"
tool=$build/app/connection/qb-connection-lab
if [ ! -x "$tool" ]; then
  echo "qb-connection-lab is not built in $build: skipped"
  exit 77
fi
e2e_lab_up
e2e_helper_start

# The internet host's echo address, behind the server's second link; the
# narrowed width lies below any MTU the lab's Automatic connect asks (1500
# less the UDP carrier's 93 bytes at most).
readonly far=203.0.113.10 narrow=1340

wide=$(lab exec server cat /sys/class/net/eth1/mtu) || e2e_die "cannot read the server's eth1 MTU"
restore() {
  lab exec server ip link set dev eth1 mtu "$wide" || true
  in_client ip rule del pref 100 to "$far/32" 2>/dev/null || true
  in_client ip route del "$far/32" 2>/dev/null || true
}
# Restored also on a failure; the exit status stays the script's.
trap 'rc=$?; restore; (exit "$rc"); e2e_cleanup' EXIT

# The app's own echo refused (the user's group outside the range), so what
# measures is the helper's probe, the first of the tester's senders.
in_client sysctl -qw net.ipv4.ping_group_range="1 0" || e2e_die "cannot set ping_group_range"
export QB_LAB_PROBE_TARGETS=$far
lab_tool_start "$tool"
wait_line 0 '^vpn disconnected' $((10 * e2e_scale)) || e2e_die "the controller did not start: $(cat "$out" "$err")"
grep -qx 'engine helper' "$out" || e2e_die "the controller did not choose the helper engine: $(shown)"

adapter_mtu() { in_client cat /sys/class/net/vpn_vpn/mtu; }
# The endpoint memory's "maxMtu" values, one a line.
stored_max() {
  local m
  m=$(mark)
  send memory
  wait_line "$m" '^memory ' 10 || e2e_die "no memory line: $(shown)"
  tail -n "+$((m + 1))" "$out" | sed -n 's/^memory //p' | head -n 1 | grep -o '"maxMtu":[0-9]*' | cut -d: -f2
}
recheck() {
  local m
  m=$(mark)
  send 'mtu recheck'
  wait_line "$m" '^ok mtu recheck$' $((60 * e2e_scale)) || e2e_die "the re-check did not end: $(shown) $(tail -n 5 "$err")"
  tail -n "+$((m + 1))" "$out" | grep -m 1 '^recheck '
}

m=$(mark)
send connect
wait_line "$m" '^vpn connected' $((60 * e2e_scale)) || e2e_die "no connected state: $(shown) $(tail -n 5 "$err")"
wait_line "$m" '^ok connect$' $((10 * e2e_scale)) || e2e_die "the connect did not end: $(shown)"
# The after-connect work (its ladder, the setup wait, the quick test) runs
# first; a re-check during it starts nothing, so the check waits for its end.
if wait_line "$m" '^testing true' 5; then
  wait_line "$m" '^after-connect ' $((60 * e2e_scale)) || e2e_die "the after-connect work did not end: $(shown)"
fi
requested=$(e2e_helper_log_since_start | grep 'connect requested: ' | tail -n 1)
tunnel=$(adapter_mtu)
e2e_say "connected, tunnel MTU $tunnel: ${requested#*connect requested: }"
[ "$tunnel" -gt "$narrow" ] || e2e_die "the tunnel's MTU $tunnel is not above the narrowed link $narrow"

# The probes outside the tunnel, and no path MTU the kernel learnt before.
# The helper keeps a route added on eth0 from drawing traffic out of the
# tunnel, so a rule ahead of its own gives the host route its say.
in_client ip route replace "$far/32" via "$QB_RIG_SERVER_ADDR" dev eth0 || e2e_die "cannot route $far outside the tunnel"
in_client ip rule add to "$far/32" lookup main pref 100 || e2e_die "cannot lead $far to the main table"
in_client ip route flush cache

# 1. The link as wide as the tunnel: the tunnel's own MTU is measured.
e=$(err_mark)
answer=$(recheck)
[ "$answer" = "recheck none" ] || e2e_fail "the re-check answered '$answer', not 'recheck none'"
log_since "$e" | grep -qxF 'mtu: re-probe (user)' || e2e_fail "no re-probe line: $(log_since "$e" | grep '^mtu' | tr '\n' ';')"
log_since "$e" | grep -q "^mtu: re-probe MtuLadderOutcome(measured $tunnel, keep" ||
  e2e_fail "the wide link did not measure $tunnel: $(log_since "$e" | grep '^mtu' | tr '\n' ';')"
[ "$(stored_max)" = "$tunnel" ] || e2e_fail "the network keeps maxMtu '$(stored_max)', not $tunnel"
e2e_say "wide: $(log_since "$e" | grep '^mtu: re-probe M' | tr '\n' ';')"

# 2. Narrowed below the tunnel's MTU: the measured value falls and is kept.
lab exec server ip link set dev eth1 mtu "$narrow" || e2e_die "cannot narrow the server's eth1"
in_client ip route flush cache
e=$(err_mark)
answer=$(recheck)
[ "$answer" = "recheck none" ] || e2e_fail "the re-check answered '$answer', not 'recheck none'"
log_since "$e" | grep -q "^mtu: re-probe MtuLadderOutcome(measured $narrow, keep, live $narrow" ||
  e2e_fail "the narrowed link did not measure and set $narrow: $(log_since "$e" | grep '^mtu' | tr '\n' ';')"
[ "$(adapter_mtu)" = "$narrow" ] || e2e_fail "the tunnel adapter's MTU is $(adapter_mtu), not $narrow"
e2e_log_has "tunnel MTU set live to $narrow" || e2e_fail "the helper did not set $narrow live"
[ "$(stored_max)" = "$narrow" ] || e2e_fail "the network keeps maxMtu '$(stored_max)', not $narrow"
! log_since "$e" | grep -q 'result is not kept\|result ignored' ||
  e2e_fail "the measurement was refused: $(log_since "$e" | grep '^mtu' | tr '\n' ';')"
e2e_say "narrowed: $(log_since "$e" | grep '^mtu: re-probe M' | tr '\n' ';')"

m=$(mark)
send disconnect
wait_line "$m" '^ok disconnect$' $((30 * e2e_scale)) || e2e_fail "no disconnect: $(shown)"
lab_tool_end
restore
e2e_finish
