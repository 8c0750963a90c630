#!/usr/bin/env bash
# A server that goes silent while the VPN client still calls the session
# connected: muted (the server host drops what reaches its address), its link
# to the client down, or the path to it black-holed (both ends drop what
# comes from the other, no sender told). The
# helper's status leaves connected within 10 s of the silence and it starts
# the reconnect itself, well before the VPN client's own time-out (half a
# minute and more); each run's detection time is printed. The same for a
# server whose tunnel gateway still answers while nothing passes it (nothing
# comes back from the internet) under traffic. A silence of a few seconds
# keeps the session, and a healthy tunnel, idle or busy, is never taken for
# a silent one.
#
#   silent_server_test.sh BUILD_DIR [PART [NAME]]
#
# QB_E2E_SILENT_ROUNDS (default 3) rounds of the three silences, and the cut
# uplink once: ten runs;
# QB_E2E_QUIET_SECONDS (default 40) seconds idle and as many under traffic.
# PART runs one part in a lab of its own, so that CTest runs the parts side by
# side: "healthy" (the healthy tunnel and the short silence), "round" (one
# round of the three silences), "round-uplink" (one round, then the cut
# uplink: it follows silences, as in the whole run, since a fresh helper's
# first session has not yet learned that a target past the gateway answers);
# "all" (the default) runs everything in one lab.
set -uo pipefail
# shellcheck source=tests/e2e/lib.sh
. "$(dirname "$0")/lib.sh"
part=${2:-all}
case "$part" in
  all | healthy | round | round-uplink) ;;
  *) echo "silent_server_test.sh: unknown part $part" >&2; exit 2 ;;
esac
# The third argument names a part's run apart from another run of that part.
e2e_init "silent-server${2:+-${3:-$part}}" "${1:-}"
rounds=${QB_E2E_SILENT_ROUNDS:-3}
case "$part" in round | round-uplink) rounds=1 ;; healthy) rounds=0 ;; esac
quiet=${QB_E2E_QUIET_SECONDS:-40}
e2e_lab_up
# A target past the tunnel's gateway that answers, as the public resolvers do
# in the field: the internet host at 1.1.1.1.
lab exec internet ip addr add 1.1.1.1/32 dev lo || e2e_die "cannot give the internet host 1.1.1.1"
lab exec server ip route add 1.1.1.1/32 via 198.51.100.2 || e2e_die "no route to 1.1.1.1 on the server"
e2e_helper_start

state() {
  local s
  s=$(qb status 2>/dev/null)
  echo "${s%% *}"
}
silent_lines() { grep -cF "tunnel silent: " < <(e2e_helper_log_since_start); }
lost_lines() { grep -cF "tunnel lost: " < <(e2e_helper_log_since_start); }
echoed() {
  local end=$((SECONDS + $1))
  while [ "$SECONDS" -lt "$end" ]; do
    in_client busybox ping -c 1 -W 1 "$QB_RIG_ECHO_ADDR" >/dev/null 2>&1 && return 0
    sleep 0.2
  done
  return 1
}
# Traffic through the tunnel for SECONDS: five echoes a second to the
# internet host.
traffic() { in_client timeout "$1" ping -q -i 0.2 "$QB_RIG_ECHO_ADDR" >/dev/null 2>&1; }
connected_again() {
  qb wait connected 120 >/dev/null || return 1
  echoed 30
}

silence() {
  case $1 in
    mute) lab server-mute 2>>"$e2e_work/lab.log" ;;
    link) lab exec server ip link set eth0 down ;;
    blackhole)
      # Lost on the way both ways, with no sender told: what the server sends
      # is dropped as it reaches the client, what the client sends as it
      # reaches the server.
      in_client nft -f - <<'EOF' &&
table netdev e2e_blackhole {
  chain in {
    type filter hook ingress device "eth0" priority 0; policy accept;
    ip saddr 192.0.2.1 drop
  }
}
EOF
        lab exec server nft -f - <<'EOF'
table netdev e2e_blackhole {
  chain in {
    type filter hook ingress device "eth0" priority 0; policy accept;
    ip saddr 192.0.2.2 drop
  }
}
EOF
      ;;
    uplink)
      # The server's side to the internet: nothing comes back from there,
      # while the hub's own gateway goes on answering.
      lab exec server nft -f - <<'EOF'
table netdev e2e_uplink {
  chain in {
    type filter hook ingress device "eth1" priority 0; policy drop;
  }
}
EOF
      ;;
  esac
}
unsilence() {
  case $1 in
    mute) lab server-unmute 2>>"$e2e_work/lab.log" ;;
    link) lab exec server ip link set eth0 up ;;
    blackhole)
      in_client nft delete table netdev e2e_blackhole 2>/dev/null
      lab exec server nft delete table netdev e2e_blackhole 2>/dev/null
      ;;
    uplink) lab exec server nft delete table netdev e2e_uplink 2>/dev/null ;;
  esac
}

qbu connect --entries "buc-1=$QB_RIG_SERVER_ADDR" >/dev/null || e2e_die "the helper refused the connect"
connected_again || e2e_die "no connected tunnel that passes traffic: $(qb status)"

# --- a healthy tunnel: idle, then busy ----------------------------------------
healthy_tunnel() {
t0=$(e2e_now)
left=0
for ((i = 0; i < quiet; i++)); do
  [ "$(state)" = connected ] || left=$((left + 1))
  sleep 1
done
traffic "$quiet" &
traffic_job=$!
for ((i = 0; i < quiet; i++)); do
  [ "$(state)" = connected ] || left=$((left + 1))
  sleep 1
done
wait "$traffic_job" 2>/dev/null
losses=$(silent_lines)
e2e_say "healthy tunnel: ${quiet} s idle and ${quiet} s under traffic ($(e2e_since "$t0") s): $losses silent, $left s not connected"
[ "$losses" = 0 ] && [ "$left" = 0 ] || e2e_fail "a healthy tunnel was taken for a silent one: $(qb status)"
}
case "$part" in all | healthy) healthy_tunnel ;; esac

# --- silences: detection within 10 s, the reconnect before the client's time-out
measure() {
  local kind=$1 under=${2:-} t s_before l_before detect lost_at job=""
  connected_again || {
    e2e_fail "$kind: not connected with traffic before the silence: $(qb status)"
    return
  }
  s_before=$(silent_lines)
  l_before=$(lost_lines)
  if [ -n "$under" ]; then
    traffic 60 &
    job=$!
    sleep 2
  fi
  # The gateway's answers stop counting once a target past it has answered
  # in the session; a session new from the last run may have passed nothing
  # at its first probes, and the helper asks again every 10 s: four of those
  # rounds before the cut.
  [ "$kind" != uplink ] || sleep 41
  t=$(e2e_now)
  silence "$kind" || e2e_fail "$kind: the silence could not be made"
  if qb wait reconnecting 30 >/dev/null; then
    detect=$(e2e_since "$t")
  else
    detect=never
  fi
  for ((i = 0; i < 300 && $(lost_lines) == l_before; i++)); do sleep 0.1; done
  if [ "$(lost_lines)" -gt "$l_before" ]; then lost_at=$(e2e_since "$t"); else lost_at=never; fi
  unsilence "$kind"
  [ -z "$job" ] || kill "$job" 2>/dev/null
  [ -z "$job" ] || wait "$job" 2>/dev/null
  e2e_say "$kind${under:+ under traffic}: left connected after $detect s, reconnect started after $lost_at s"
  detections+=("$kind:$detect")
  if [ "$detect" = never ] || [ "${detect%.*}" -ge 10 ]; then
    e2e_fail "$kind: the status did not leave connected within 10 s ($detect)"
  fi
  [ "$(silent_lines)" -gt "$s_before" ] || e2e_fail "$kind: no line about the silent tunnel"
  # The VPN client's own time-out comes half a minute and more after a
  # silence: the helper's reconnect comes before it.
  if [ "$lost_at" = never ] || [ "${lost_at%.*}" -ge 25 ]; then
    e2e_fail "$kind: the helper did not start the reconnect within 25 s ($lost_at)"
  fi
  connected_again || e2e_fail "$kind: not connected again after the silence ended: $(qb status)"
}
detections=()
for ((r = 1; r <= rounds; r++)); do
  for kind in mute link blackhole; do measure "$kind"; done
done
case "$part" in all | round-uplink) measure uplink traffic ;; esac
[ "${#detections[@]}" = 0 ] || e2e_say "detection times (s): ${detections[*]}"

# --- a short silence keeps the session ---------------------------------------
short_silence() {
connected_again || e2e_fail "not connected before the short silence: $(qb status)"
l_before=$(lost_lines)
since_before=$(qb status)
silence mute
sleep 4
unsilence mute
if echoed 30; then
  # The status comes back at the supervision's next verdict on the answers,
  # a few ticks later on a loaded machine; a lost session would log its end.
  qb wait connected 15 >/dev/null || true
  [ "$(lost_lines)" = "$l_before" ] || e2e_fail "a 4 s silence cost the session: $(grep -F 'tunnel lost' < <(e2e_helper_log_since_start) | tail -n 1)"
  [ "$(state)" = connected ] || e2e_fail "not connected after a 4 s silence: $(qb status)"
  e2e_say "a 4 s silence: the session was kept (before: $since_before; after: $(qb status))"
else
  e2e_fail "no traffic through the tunnel after a 4 s silence: $(qb status)"
fi
}
case "$part" in all | healthy) short_silence ;; esac

qbu disconnect >/dev/null || e2e_fail "the disconnect was refused"
qb wait disconnected 60 >/dev/null || e2e_fail "no disconnected state: $(qb status)"
e2e_finish
