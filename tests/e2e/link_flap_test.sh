#!/usr/bin/env bash
# A cable pulled and put back, with the server off the client's link
# (lab.sh offlink, as on every real network): the client's eth0 goes down for
# 5 s and comes back with the same gateway, put back as a network manager
# would. The link takes the host route that keeps the server on the physical
# network with it; without it the VPN client's own packets to the server
# would follow the tunnel's routes into the tunnel. The helper puts the pin
# back at its next check, says so once, and the session carries traffic
# again without a reconnect.
#
#   link_flap_test.sh BUILD_DIR
set -uo pipefail
# shellcheck source=tests/e2e/lib.sh
. "$(dirname "$0")/lib.sh"
e2e_init link-flap "${1:-}"
e2e_lab_up
lab offlink 2>>"$e2e_work/lab.log" || e2e_die "lab.sh offlink failed: $(tail -n 3 "$e2e_work/lab.log")"
gateway=$(e2e_lab_fact QB_RIG_GATEWAY)
e2e_helper_start

pin() { in_client ip -4 route show "$QB_RIG_SERVER_ADDR/32" proto 157; }
# One line through the tunnel to the echo host and back.
# shellcheck disable=SC2016 # expanded in the client host
echoed() { [ "$(in_client bash -c 'echo flap | timeout 5 socat - "TCP4:$1:7,connect-timeout=4"' echo "$QB_RIG_ECHO_ADDR" 2>/dev/null)" = flap ]; }

qbu connect --entries "buc-1=$QB_RIG_SERVER_ADDR" >/dev/null || e2e_die "the helper refused the connect"
qb wait connected 90 >/dev/null || e2e_die "no connected state: $(qb status)"
[ -n "$(pin)" ] || e2e_die "no pin for the server while connected: $(in_client ip -4 route)"
echoed || e2e_die "no echo through the tunnel before the flap"

t_flap=$(e2e_now)
in_client ip link set eth0 down
sleep 5
in_client ip link set eth0 up
in_client ip route replace default via "$gateway" dev eth0
for ((i = 0; i < 50; i++)); do
  [ -n "$(pin)" ] && break
  sleep 0.2
done
if [ -n "$(pin)" ]; then
  e2e_say "the pin is back $(e2e_since "$t_flap") s after the link went down"
else
  e2e_fail "the pin was not put back: $(in_client ip -4 route)"
fi
e2e_wait_log "host routes put back: 1 over eth0" 5 || e2e_fail "no line about the pin put back"
ok=0
for ((i = 0; i < 5; i++)); do
  if echoed; then
    ok=1
    break
  fi
done
[ "$ok" = 1 ] || e2e_fail "no echo through the tunnel after the flap: $(qb status)"
state=$(qb status)
[ "${state%% *}" = connected ] || e2e_fail "not connected after the flap: $state"
! e2e_log_has "tunnel lost" || e2e_fail "the session was lost: $(grep -F 'tunnel lost' < <(e2e_helper_log_since_start))"

qbu disconnect >/dev/null || e2e_fail "the disconnect was refused"
qb wait disconnected 60 >/dev/null || e2e_fail "no disconnected state: $(qb status)"
[ -z "$(pin)" ] || e2e_fail "the pin outlived the session"
e2e_finish
