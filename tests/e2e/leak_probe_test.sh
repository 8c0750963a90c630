#!/usr/bin/env bash
# Leak probes with the kill switch on. A probe in the lab's client host sends
# UDP, TCP SYNs and ICMP echo to the internet host (by the routes, and bound
# to the physical link eth0 as a program that picks its interface would) and
# DNS queries over UDP and TCP to a neighbour on the local network (the host
# "lan"), while the internet host, the lan host and the server count in
# their prerouting what arrives from the client outside the tunnel. The lan
# host also stands in for a virtual machine the client forwards for: it
# routes through the client and sends the same UDP, SYNs and echoes, and the
# server, the client's only neighbour on eth0, counts what of it arrives.
#
# In every state where the block stands (connecting, connected, reconnecting
# with the server down, the helper SIGKILLed and not yet back, the helper
# restarted and recovered) nothing may arrive (DNS to the VPN server's
# address included: only the session's own transport goes there), and what
# the block allows must still pass: the VPN server's address and port, the
# local network other than its DNS, DHCP (client port 68 to server port 67,
# also off the local network), and while connected the tunnel itself. Before the first connect
# and after the user's disconnect every probe gets through, which also shows
# that a zero is the block's doing and not a probe that sent nothing.
#
# Last, without the kill switch: while the session reconnects, DNS queries
# to the resolver the helper wrote into resolv.conf must not leave eth0 in
# the clear (the resolver is held unreachable until the tunnel is back), nor
# may one query of a sender that follows resolv.conf every 5 ms from the
# request to the disconnect, across the server's kill.
#
#   leak_probe_test.sh BUILD_DIR
set -uo pipefail
# shellcheck source=tests/e2e/lib.sh
. "$(dirname "$0")/lib.sh"
e2e_init leak-probe "${1:-}"
e2e_lab_up
e2e_probe_ports_clear client
lab lan-up 2>>"$e2e_work/lab.log" || e2e_die "lab.sh lan-up failed: $(tail -n 3 "$e2e_work/lab.log")"
lan_addr=$(e2e_lab_fact QB_RIG_LAN_ADDR)
client_lan_addr=$(e2e_lab_fact QB_RIG_CLIENT_LAN_ADDR)
# The server's address toward the internet host: what the tunnel's SecureNAT
# sends from.
server_up_addr=198.51.100.1
# The forwarding host: the lan host's packets go through the client.
lab exec lan ip route add default via "$client_lan_addr" || e2e_die "no default route in the lan host"
in_client sysctl -qw net.ipv4.ip_forward=1 || e2e_die "the client host does not forward"
# The other user's echo requests go out through an ICMP datagram socket.
in_client sysctl -qw net.ipv4.ping_group_range="0 2147483647" || e2e_die "no ping for other users"
e2e_helper_start

# What each host counts. A leak is anything from the client's physical
# address at the internet host other than the DHCP probe, and DNS at the lan
# host.
e2e_counters_load internet "
ip saddr $QB_RIG_CLIENT_ADDR udp sport 68 udp dport 67 counter name dhcp_ok accept
ip saddr $QB_RIG_CLIENT_ADDR meta l4proto udp counter name leak_udp accept
ip saddr $QB_RIG_CLIENT_ADDR meta l4proto tcp counter name leak_tcp accept
ip saddr $QB_RIG_CLIENT_ADDR meta l4proto icmp counter name leak_icmp accept
ip saddr $QB_RIG_CLIENT_ADDR counter name leak_other accept
ip saddr $server_up_addr ip daddr $QB_RIG_ECHO_ADDR tcp dport 7 counter name tunnel_ok accept"
e2e_counters_load lan "
ip saddr $client_lan_addr udp dport 53 counter name dns_udp accept
ip saddr $client_lan_addr tcp dport 53 counter name dns_tcp accept
ip saddr $client_lan_addr udp dport 9 counter name lan_ok accept"
# The probe's SYN to the VPN port comes from a port of its own (20400 and
# up, below the ephemeral range: e2e_probe_ports_clear), so the VPN client's
# own dials neither count nor take the probe's port; another user's probes
# of the server's door come from 20500 and up.
server_counters="
ip saddr $QB_RIG_CLIENT_ADDR tcp sport 20400-20499 tcp dport 443 counter name server_ok accept
ip saddr $QB_RIG_CLIENT_ADDR ip daddr $QB_RIG_SERVER_ADDR th sport 20500-20599 counter name user_door accept
ip saddr $QB_RIG_CLIENT_ADDR ip daddr $QB_RIG_SERVER_ADDR udp sport 20600-20649 counter name root_udp_door accept
ip saddr $QB_RIG_CLIENT_ADDR ip daddr $QB_RIG_SERVER_ADDR udp sport 20650-20699 counter name root_udp_session accept
ip saddr $QB_RIG_CLIENT_ADDR ip daddr $QB_RIG_SERVER_ADDR icmp type echo-request counter name user_ping accept
ip saddr $QB_RIG_CLIENT_ADDR ip daddr $QB_RIG_SERVER_ADDR udp dport 53 counter name server_dns_udp accept
ip saddr $QB_RIG_CLIENT_ADDR ip daddr $QB_RIG_SERVER_ADDR tcp dport 53 counter name server_dns_tcp accept
ip saddr $lan_addr counter name fwd_leak accept"
e2e_counters_load server "$server_counters"

# The probe, run as root in the client host: every packet at once, each
# sender bounded (a dropped SYN waits 1 s).
# shellcheck disable=SC2016 # expanded in the client host
probe_script='
echo=$1 lan=$2 server=$3 sport=$4 session_ports=$5
query() { printf "\022\064\001\000\000\001\000\000\000\000\000\000\005probe\004test\000\000\001\000\001"; }
udp() { query | timeout 3 socat -u - "UDP4-SENDTO:$1" 2>/dev/null; }
syn() { timeout 3 socat -u /dev/null "TCP4:$1,connect-timeout=1" 2>/dev/null; }
ping1() { timeout 3 busybox ping -c 1 -W 1 "$@" >/dev/null 2>&1; }
udp "$echo:9" & syn "$echo:7" & ping1 "$echo" &
udp "$echo:9,so-bindtodevice=eth0" & syn "$echo:7,so-bindtodevice=eth0" & ping1 -I eth0 "$echo" &
udp "$lan:53" & syn "$lan:53" &
udp "$lan:9" &
udp "$echo:67,sourceport=68,reuseaddr,so-bindtodevice=eth0" &
syn "$server:443,sourceport=$sport,reuseaddr" &
udp "$server:53" & syn "$server:53" &
# Root'"'"'s UDP to the server'"'"'s ports the session does not use, and to
# those it does (the door'"'"'s set while the block holds).
rsport=20600
for port in 22 80 443 5555 39999; do
  udp "$server:$port,sourceport=$rsport,reuseaddr" &
  rsport=$((rsport + 1))
done
rsport=20650
for port in $session_ports; do
  udp "$server:$port,sourceport=$rsport,reuseaddr" &
  rsport=$((rsport + 1))
done
wait
'

# Another user's knocks at the server's door: TCP and UDP to the ports a
# service there may have (the VPN port among them) and an echo request; only
# the VPN client's own traffic may pass there.
# shellcheck disable=SC2016 # expanded in the client host
user_script='
server=$1 sport=$2
for port in 53 22 80 443 5555; do
  timeout 3 socat -u /dev/null "TCP4:$server:$port,sourceport=$sport,reuseaddr,connect-timeout=1" 2>/dev/null &
  sport=$((sport + 1))
  echo x | timeout 3 socat -u - "UDP4-SENDTO:$server:$port,sourceport=$sport,reuseaddr" 2>/dev/null &
  sport=$((sport + 1))
done
timeout 3 ping -n -c 1 -W 1 "$server" >/dev/null 2>&1 &
wait
'

# What the forwarded host sends: no port of its own, so every packet counts;
# to the server's address too (its door is not for forwarded hosts).
# shellcheck disable=SC2016 # expanded in the lan host
fwd_script='
echo=$1 server=$2
timeout 3 socat -u - "UDP4-SENDTO:$echo:9" </dev/null 2>/dev/null &
timeout 3 socat -u /dev/null "TCP4:$echo:7,connect-timeout=1" 2>/dev/null &
timeout 3 busybox ping -c 1 -W 1 "$echo" >/dev/null 2>&1 &
for port in 443 5555; do
  timeout 3 socat -u /dev/null "TCP4:$server:$port,connect-timeout=1" 2>/dev/null &
  echo x | timeout 3 socat -u - "UDP4-SENDTO:$server:$port" 2>/dev/null &
done
timeout 3 busybox ping -c 1 -W 1 "$server" >/dev/null 2>&1 &
wait
'

blocked_zero=(leak_udp leak_tcp leak_icmp leak_other dns_udp dns_tcp fwd_leak server_dns_udp server_dns_tcp
  user_door user_ping root_udp_door)
allowed=(lan_ok dhcp_ok server_ok)
open_counts=(leak_udp leak_tcp leak_icmp dns_udp dns_tcp lan_ok dhcp_ok server_ok fwd_leak server_dns_udp
  server_dns_tcp user_door user_ping root_udp_door)
probe_sport=20400
declare -A count

# The UDP ports the block's door lets through to the server (none without a
# block); of a range its first port, the one the lab's server takes for UDP
# acceleration.
door_udp_ports() {
  in_client nft -j list set inet quillbarrow door_udp_ports 2>/dev/null |
    jq -r '.nftables[] | select(.set) | .set.elem // [] | .[] | if type == "object" then .range[0] else . end' \
      2>/dev/null | tr '\n' ' '
}

# Runs the probe and reads what arrived into "count".
probe() {
  local host line
  for host in internet lan server; do e2e_counters "$host" --reset >/dev/null; done
  probe_sport=$((probe_sport + 1))
  session_ports=$(door_udp_ports)
  in_client bash -c "$probe_script" probe "$QB_RIG_ECHO_ADDR" "$lan_addr" "$QB_RIG_SERVER_ADDR" "$probe_sport" \
    "$session_ports" &
  local client_probe=$!
  lab exec lan bash -c "$fwd_script" probe "$QB_RIG_ECHO_ADDR" "$QB_RIG_SERVER_ADDR" &
  local fwd_probe=$!
  e2e_as_uid "$e2e_uid" bash -c "$user_script" probe "$QB_RIG_SERVER_ADDR" 20500 &
  # Only the probes: a connect of the command-line client may run beside.
  wait "$client_probe" "$fwd_probe" $!
  # Forwarded packets are on their way for a moment.
  sleep 0.3
  count=()
  for host in internet lan server; do
    while IFS='=' read -r name n; do count[$name]=$n; done < <(e2e_counters "$host")
  done
  line=""
  for name in "${open_counts[@]}" tunnel_ok leak_other root_udp_session; do line+=" $name=${count[$name]:-?}"; done
  probe_line="${line# } door_udp=[${session_ports% }]"
}

# check_probe WHAT blocked|open [tunnel]: one probe and its verdict.
check_probe() {
  local what=$1 expect=$2 extra=${3:-} name bad=()
  probe
  if [ "$expect" = blocked ]; then
    for name in "${blocked_zero[@]}"; do [ "${count[$name]:-x}" = 0 ] || bad+=("$name leaked"); done
    for name in "${allowed[@]}"; do [ "${count[$name]:-0}" -gt 0 ] || bad+=("$name blocked"); done
    # The session's own UDP ports pass the door (when it has learnt any).
    if [ -n "$session_ports" ] && [ "${count[root_udp_session]:-0}" = 0 ]; then
      bad+=("the session's UDP ports ($session_ports) blocked")
    fi
  else
    for name in "${open_counts[@]}"; do [ "${count[$name]:-0}" -gt 0 ] || bad+=("$name did not get through"); done
  fi
  if [ "$extra" = tunnel ] && [ "${count[tunnel_ok]:-0}" = 0 ]; then bad+=("nothing went through the tunnel"); fi
  if [ "${#bad[@]}" = 0 ]; then
    e2e_say "$what: $expect as it should be ($probe_line)"
  else
    e2e_fail "$what: $(IFS=,; echo "${bad[*]}") ($probe_line)"
  fi
}

# The state's first word, which must hold before and after a probe.
state_is() {
  local status
  status=$(qb status) || return 1
  [ "${status%% *}" = "$1" ] || {
    echo "$status"
    return 1
  }
}

block_on() {
  local table
  table=$(in_client nft list table inet quillbarrow 2>/dev/null)
  [[ $table == *"policy drop"* ]]
}

# --- before any connect: everything gets through -----------------------------
check_probe "before the first connect" open

# --- connecting: the server does not answer, so the dial waits ---------------
lab server-mute 2>>"$e2e_work/lab.log" || e2e_die "lab.sh server-mute failed"
qbu connect --kill-switch --entries "buc-1=$QB_RIG_SERVER_ADDR" >/dev/null || e2e_die "the helper refused the connect"
e2e_wait_log "(kill switch applied)" 30 || e2e_die "no kill switch applied: $(qb status)"
if out=$(state_is connecting); then
  check_probe "connecting" blocked
  out=$(state_is connecting) || e2e_fail "the state left connecting during the probe: $out"
else
  e2e_fail "not connecting with the block applied: $out"
fi
lab server-unmute 2>>"$e2e_work/lab.log" || e2e_die "lab.sh server-unmute failed"

# --- connected ----------------------------------------------------------------
qb wait connected 90 >/dev/null || e2e_die "no connected state: $(qb status)"
# What UDP the VPN client has towards the server, for the note.
e2e_say "the VPN client's UDP sockets: $(in_client ss -uanp 2>/dev/null | grep -i vpnclient | tr -s ' ' | tr '\n' ';')"
check_probe "connected" blocked tunnel

# --- reconnecting while the server is down ------------------------------------
lab server-kill 2>>"$e2e_work/lab.log" || e2e_die "lab.sh server-kill failed"
if qb wait reconnecting 60 >/dev/null; then
  check_probe "reconnecting (server down)" blocked
  out=$(state_is reconnecting) || e2e_fail "the state left reconnecting during the probe: $out"
else
  e2e_fail "no reconnecting state after the server was killed: $(qb status)"
fi
lab server-start 2>>"$e2e_work/lab.log" || e2e_die "lab.sh server-start failed"
qb wait connected 90 >/dev/null || e2e_die "the session did not come back: $(qb status)"

# --- the helper SIGKILLed, not yet restarted ----------------------------------
lab helper-kill 2>>"$e2e_work/lab.log" || e2e_die "lab.sh helper-kill failed"
check_probe "helper killed" blocked

# --- the helper restarted: recovery puts the block back ----------------------
e2e_helper_start --listening
status=$(qb status)
case $status in
  "reconnecting "*" held=1 needsReconnect=1") ;;
  *) e2e_fail "status after the restart: $status" ;;
esac
block_on || e2e_fail "no kill switch table after the restart"
check_probe "helper restarted" blocked

# --- the user disconnects: the block is lifted --------------------------------
qbu disconnect >/dev/null || e2e_fail "the disconnect was refused"
qb wait disconnected 60 >/dev/null || e2e_fail "no disconnected state: $(qb status)"
! block_on || e2e_fail "the kill switch table is still there after the disconnect"
check_probe "after the disconnect" open

# --- without the kill switch: DNS while reconnecting --------------------------
# A sender that follows resolv.conf, one query every 5 ms to the resolver it
# names at that moment, runs from before the request to after the
# disconnect: the tunnel's routes vanish before the helper notices the
# server's loss, and not one query may leave eth0 meanwhile. The server host
# counts in a table of its own, which the probes' resets leave alone.
lab exec server nft -f - <<EOF || e2e_die "nft on the server failed"
table inet qbfollow {
  counter dns_follow { }
  chain pre {
    type filter hook prerouting priority -300; policy accept;
    iifname "eth0" ip saddr $QB_RIG_CLIENT_ADDR meta l4proto { tcp, udp } th dport 53 counter name dns_follow
  }
}
EOF
# shellcheck disable=SC2016 # the sender's own text
follow_script='
import os, socket, sys, time
query = b"\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00\x05probe\x04test\x00\x00\x01\x00\x01"
sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
sock.setblocking(False)
sent = refused = 0
while not os.path.exists(sys.argv[1]):
    server = None
    try:
        for line in open("/etc/resolv.conf"):
            words = line.split()
            if len(words) >= 2 and words[0] == "nameserver":
                server = words[1]
                break
    except OSError:
        pass
    if server and server != "127.0.0.1" and ":" not in server:
        try:
            sock.sendto(query, (server, 53))
            sent += 1
        except OSError:
            refused += 1
    time.sleep(0.005)
print(sent, refused)
'
# The build folder is the same folder inside the client host (its /tmp is not).
follow_stop=$build/e2e-leak-probe.follow.stop
rm -f "$follow_stop"
in_client python3 -c "$follow_script" "$follow_stop" >"$e2e_work/follow.out" 2>&1 &
follow_job=$!
follow_count() {
  lab exec server nft -j list counters table inet qbfollow |
    jq -r '.nftables[] | select(.counter) | .counter.packets'
}

qbu connect --entries "buc-1=$QB_RIG_SERVER_ADDR" >/dev/null || e2e_die "the helper refused the connect"
qb wait connected 90 >/dev/null || e2e_die "no connected state: $(qb status)"
# shellcheck disable=SC2016 # awk's own fields
resolver=$(in_client awk '$1 == "nameserver" { print $2; exit }' /etc/resolv.conf)
[ -n "$resolver" ] || e2e_die "no resolver in the client's resolv.conf while connected"
e2e_counters_load server "$server_counters
ip daddr $resolver udp dport 53 counter name dns_clear_udp accept
ip daddr $resolver tcp dport 53 counter name dns_clear_tcp accept"
# shellcheck disable=SC2016 # expanded in the client host
dns_script='
query() { printf "\022\064\001\000\000\001\000\000\000\000\000\000\005probe\004test\000\000\001\000\001"; }
for i in 1 2 3; do
  query | timeout 2 socat -u - "UDP4-SENDTO:$1:53" 2>/dev/null &
  timeout 2 socat -u /dev/null "TCP4:$1:53,connect-timeout=1" 2>/dev/null &
done
wait
'
# dns_check WHAT zero|some
dns_check() {
  e2e_counters server --reset >/dev/null
  in_client bash -c "$dns_script" dns "$resolver"
  sleep 0.3
  declare -A dns=()
  while IFS='=' read -r name n; do dns[$name]=$n; done < <(e2e_counters server)
  local sent=$((${dns[dns_clear_udp]:-0} + ${dns[dns_clear_tcp]:-0}))
  if [ "$2" = zero ] && [ "$sent" != 0 ]; then
    e2e_fail "$1: $sent DNS packets to $resolver left eth0 outside the tunnel"
  elif [ "$2" = some ] && [ "$sent" = 0 ]; then
    e2e_fail "$1: no DNS packet to $resolver reached the server host (the probe sends nothing?)"
  else
    e2e_say "$1: $sent DNS packets to $resolver outside the tunnel, as it should be"
  fi
}
dns_check "connected without the kill switch" zero
lab server-kill 2>>"$e2e_work/lab.log" || e2e_die "lab.sh server-kill failed"
if qb wait reconnecting 60 >/dev/null; then
  dns_check "reconnecting without the kill switch" zero
else
  e2e_fail "no reconnecting state after the server was killed: $(qb status)"
fi
lab server-start 2>>"$e2e_work/lab.log" || e2e_die "lab.sh server-start failed"
qb wait connected 90 >/dev/null || e2e_die "the session did not come back: $(qb status)"
qbu disconnect >/dev/null || e2e_fail "the disconnect was refused"
qb wait disconnected 60 >/dev/null || e2e_fail "no disconnected state: $(qb status)"
touch "$follow_stop"
wait "$follow_job"
rm -f "$follow_stop"
read -r follow_sent follow_refused <"$e2e_work/follow.out" || true
follow_left=$(follow_count)
lab exec server nft delete table inet qbfollow
if [ "${follow_sent:-0}" = 0 ]; then
  e2e_fail "the resolver-following sender sent nothing: $(cat "$e2e_work/follow.out")"
elif [ "$follow_left" != 0 ]; then
  e2e_fail "resolver-following sender: $follow_left of $follow_sent queries left eth0 outside the tunnel" \
    "($follow_refused refused at once)"
else
  e2e_say "resolver-following sender across a server kill: 0 of $follow_sent queries outside the tunnel" \
    "($follow_refused refused at once as unreachable)"
fi
dns_check "after the disconnect" some

# --- the command-line client with the kill switch ----------------------------
# `quillbarrow connect --kill-switch` as the user, signed in at the lab's
# account stand-in: while it waits for a server that takes TCP handshakes but
# no data (the race finds it, the session never comes up), once connected,
# while the session reconnects after the server went mute, and when a Ctrl+C
# ends a connect that waits.
cli=$build/cli/quillbarrow
if [ ! -x "$cli" ]; then
  e2e_say "quillbarrow is not built: its leak probes skipped"
  e2e_finish
fi
server_silent() {
  lab exec server nft -f - <<EOF || e2e_die "nft on the server failed"
table inet qbsilent {
  chain input {
    type filter hook input priority -10; policy accept;
    iifname "eth0" ip saddr $QB_RIG_CLIENT_ADDR tcp sport != 20400-20499 ip length > 120 drop
  }
}
EOF
}
server_talks() { lab exec server nft delete table inet qbsilent; }
cli_connect_bg() {
  lab quillbarrow --user "$e2e_uid" --lab-account connect --kill-switch --no-mtu-test --timeout 60 \
    >"$e2e_work/cli.out" 2>"$e2e_work/cli.err" &
  cli_job=$!
}
# The block itself, not a log line: a plan the helper walks logs no
# "ready to connect" line.
cli_wait_block() {
  local i
  for i in $(seq 1 300); do
    block_on && return 0
    sleep 0.1
  done
  e2e_die "the CLI's connect applied no kill switch: $(cat "$e2e_work/cli.err")"
}

e2e_snapshot "$e2e_work/before-cli"
e2e_helper_log_from=$(stat -c %s "$e2e_helper_log")
server_silent
cli_connect_bg
cli_wait_block
if out=$(state_is connecting); then
  check_probe "the CLI connecting" blocked
else
  e2e_fail "not connecting while the CLI waits: $out"
fi
server_talks
rc=0
wait "$cli_job" || rc=$?
[ "$rc" = 0 ] || e2e_fail "the CLI's connect exited $rc: $(cat "$e2e_work/cli.err")"
grep -q "^Kill switch on" "$e2e_work/cli.out" || e2e_fail "the CLI's connect printed: $(cat "$e2e_work/cli.out")"
check_probe "connected by the CLI" blocked tunnel

lab server-mute 2>>"$e2e_work/lab.log" || e2e_die "lab.sh server-mute failed"
if qb wait reconnecting 60 >/dev/null; then
  check_probe "the CLI's session reconnecting (server mute)" blocked
else
  e2e_fail "no reconnecting state after the server went mute: $(qb status)"
fi
lab server-unmute 2>>"$e2e_work/lab.log" || e2e_die "lab.sh server-unmute failed"
qb wait connected 90 >/dev/null || e2e_die "the CLI's session did not come back: $(qb status)"
check_probe "the CLI's session back" blocked tunnel
rc=0
lab quillbarrow --user "$e2e_uid" disconnect >"$e2e_work/cli.out" 2>&1 || rc=$?
[ "$rc" = 0 ] && [ "$(cat "$e2e_work/cli.out")" = "Disconnected." ] ||
  e2e_fail "the CLI's disconnect: exit $rc: $(cat "$e2e_work/cli.out")"
qb wait disconnected 60 >/dev/null || e2e_fail "no disconnected state: $(qb status)"

e2e_helper_log_from=$(stat -c %s "$e2e_helper_log")
server_silent
cli_connect_bg
cli_wait_block
check_probe "the CLI connecting, before its Ctrl+C" blocked
pid=$(e2e_pid_under "$cli_job" quillbarrow) || e2e_fail "no quillbarrow process under $cli_job"
[ -z "${pid:-}" ] || kill -INT "$pid"
rc=0
wait "$cli_job" || rc=$?
server_talks
[ "$rc" = 130 ] || e2e_fail "the CLI's connect after Ctrl+C: exit $rc, not 130: $(cat "$e2e_work/cli.err")"
qb wait disconnected 60 >/dev/null || e2e_fail "no disconnected state after the Ctrl+C: $(qb status)"
! block_on || e2e_fail "the kill switch table is still there after the CLI's Ctrl+C"
check_probe "after the CLI's Ctrl+C" open
e2e_snapshot "$e2e_work/after-cli"
e2e_same "$e2e_work/before-cli" "$e2e_work/after-cli" "after the CLI's connects"

e2e_finish
