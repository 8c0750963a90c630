#!/usr/bin/env bash
# A cable pulled and put back, with the server off the client's link
# (lab.sh offlink, as on every real network): the client's eth0 goes down for
# 5 s and comes back with the same gateway, put back as a network manager
# would. The link takes the host route that keeps the server on the physical
# network with it; without it the VPN client's own packets to the server
# would follow the tunnel's routes into the tunnel. The helper puts the pin
# back at its next check and says so once, and the session carries traffic
# again (the tunnel's gateway answers), as a rule without a reconnect. While
# the link was down the VPN client's own packets looped into the tunnel; the
# hub's NAT passed them on to the server, whose resets came back through the
# tunnel and reset the client's connections, and the session timed out some
# 20 s later. The helper drops what comes from the server through the
# adapter while it is pinned; should the client still time the session out,
# the helper reconnects at once: that is said, not failed.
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
# The tunnel carries traffic: its gateway answers an echo request within
# SECONDS. After the flap the VPN client's connections wait out their
# retransmission backoff first, some seconds.
echoed() {
  local end=$((SECONDS + $1))
  while [ "$SECONDS" -lt "$end" ]; do
    in_client busybox ping -c 1 -W 1 "$QB_RIG_TUNNEL_GATEWAY" >/dev/null 2>&1 && return 0
    sleep 0.2
  done
  return 1
}

qbu connect --entries "buc-1=$QB_RIG_SERVER_ADDR" >/dev/null || e2e_die "the helper refused the connect"
qb wait connected 90 >/dev/null || e2e_die "no connected state: $(qb status)"
[ -n "$(pin)" ] || e2e_die "no pin for the server while connected: $(in_client ip -4 route)"
echoed 10 || e2e_die "no echo through the tunnel before the flap"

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
if echoed 45; then
  e2e_say "the tunnel carries traffic again $(e2e_since "$t_flap") s after the link went down"
else
  e2e_fail "no echo through the tunnel within 45 s of the flap: $(qb status)"
fi
# While nothing came back the helper said reconnecting, keeping the session;
# it says connected again at its next probe through the tunnel.
if qb wait connected 10 >/dev/null; then
  e2e_say "connected again $(e2e_since "$t_flap") s after the link went down"
else
  e2e_fail "not connected after the flap: $(qb status)"
fi
if e2e_log_has "tunnel lost"; then
  e2e_say "the VPN client timed the session out after the flap and the helper reconnected:" \
    "$(grep -F 'tunnel lost' < <(e2e_helper_log_since_start) | head -n 1)"
else
  e2e_say "the session survived the flap"
fi

qbu disconnect >/dev/null || e2e_fail "the disconnect was refused"
qb wait disconnected 60 >/dev/null || e2e_fail "no disconnected state: $(qb status)"
[ -z "$(pin)" ] || e2e_fail "the pin outlived the session"
e2e_finish
