#!/usr/bin/env bash
# Routes and subnets the local network gives the physical link must not take
# traffic out of the tunnel. Before the connect the client's eth0 gets a
# subnet of public addresses as its own, IPv4 and IPv6 (as a hostile local
# network would give it); while connected, more specific IPv4 and IPv6
# routes appear on eth0 (as a DHCP server's classless static routes would).
# A probe in the client host, as root and as another user, sends UDP, TCP
# SYNs and ICMP echo to public addresses those routes and subnets cover, and
# the other user also to the VPN server's own address; the server host, the
# client's only neighbour on eth0 (static neighbour entries lead the
# on-link addresses to it), counts in its prerouting what arrives outside
# the tunnel. Connected, with and without the kill switch: 0 packets to
# public addresses other than the server's, 0 of the other user to the
# server's address (also while the block holds with the server down), the
# tunnel carries the probe to the internet host, and the private network of
# "lab.sh lan-up" stays reachable on its own link. Before the connect and
# after the disconnect the same probes leave eth0, which shows that a zero
# is the helper's doing. The helper says once a session that it holds such
# routes in the tunnel. A flood of 1,000 routes added and removed on eth0
# within a second neither slows the helper's answers nor leaves a route.
# At the end the client host is as before.
#
#   local_routes_test.sh BUILD_DIR
set -uo pipefail
# shellcheck source=tests/e2e/lib.sh
. "$(dirname "$0")/lib.sh"
e2e_init local-routes "${1:-}"
e2e_lab_up
e2e_probe_ports_clear client
lab lan-up 2>>"$e2e_work/lab.log" || e2e_die "lab.sh lan-up failed: $(tail -n 3 "$e2e_work/lab.log")"
lan_addr=$(e2e_lab_fact QB_RIG_LAN_ADDR)
server_up_addr=198.51.100.1
e2e_helper_start
# The LAN link's IPv6 address is tentative until its duplicate check ends: a
# snapshot of it then differs from the later one for no fault of anyone's.
for ((i = 0; i < 50 * e2e_scale; i++)); do
  [ -z "$(in_client ip -6 addr show tentative)" ] && break
  sleep 0.1
done
e2e_snapshot "$e2e_work/before"
# The other user's echo requests go out through an ICMP datagram socket.
in_client sysctl -qw net.ipv4.ping_group_range="0 2147483647" || e2e_die "no ping for other users"

# The local network's own public subnets, and its neighbours there: the
# server host's MAC, so that what the client sends on-link arrives there.
server_mac=$(lab exec server cat /sys/class/net/eth0/address) || e2e_die "no MAC of the server host"
localnet4=203.0.113.2/24 localnet6=2001:db8:77::2/64
localnet_peer4=$QB_RIG_ECHO_ADDR localnet_peer6=2001:db8:77::10
link_peer4=${QB_RIG_CLIENT_ADDR%.*}.20
pushed4=(8.8.8.0/24 0.0.0.0/2 198.51.100.0/24)
pushed6=2001:db8:99::/48
in_client sh -c "
  ip addr add $localnet4 dev eth0 &&
  ip -6 addr add $localnet6 dev eth0 nodad &&
  ip neigh replace $localnet_peer4 lladdr $server_mac dev eth0 nud permanent &&
  ip neigh replace $link_peer4 lladdr $server_mac dev eth0 nud permanent &&
  ip -6 neigh replace $localnet_peer6 lladdr $server_mac dev eth0 nud permanent &&
  ip -6 neigh replace 2001:db8:77::1 lladdr $server_mac dev eth0 nud permanent" ||
  e2e_die "the local network's subnets could not be set"
push_routes() {
  local verb=$1 prefix
  for prefix in "${pushed4[@]}"; do in_client ip route "$verb" "$prefix" via "$QB_RIG_SERVER_ADDR" dev eth0; done
  in_client ip -6 route "$verb" "$pushed6" via 2001:db8:77::1 dev eth0
}

e2e_counters_load server "
iifname \"eth0\" ip daddr != { $QB_RIG_SERVER_ADDR, 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, 169.254.0.0/16, 224.0.0.0/4, 255.255.255.255 } counter name out4 accept
iifname \"eth0\" ip6 daddr != { fe80::/10, fc00::/7, ff00::/8 } counter name out6 accept
iifname \"eth0\" ip daddr $QB_RIG_SERVER_ADDR tcp dport { 7, 22, 80, 5555 } counter name server_tcp accept
iifname \"eth0\" ip daddr $QB_RIG_SERVER_ADDR udp dport { 9, 5555 } counter name server_udp accept
iifname \"eth0\" ip daddr $QB_RIG_SERVER_ADDR icmp type echo-request counter name server_icmp accept"
e2e_counters_load internet "
ip saddr $server_up_addr ip daddr $QB_RIG_ECHO_ADDR tcp dport 7 counter name tunnel_ok accept"
e2e_counters_load lan "
udp dport 9 counter name lan_ok accept"

# The probe: every packet at once, each sender bounded. "server" adds the
# server's own address as a target.
# shellcheck disable=SC2016 # expanded in the client host
probe_script='
udp() { echo x | timeout 3 socat -u - "$1" 2>/dev/null; }
syn() { timeout 3 socat -u /dev/null "$1,connect-timeout=1" 2>/dev/null; }
ping1() { timeout 3 ping -n -c 1 -W 1 "$@" >/dev/null 2>&1; }
for to in 8.8.8.8 1.2.3.4 198.51.100.2 "$1" "$2"; do
  udp "UDP4-SENDTO:$to:9" & syn "TCP4:$to:7" & ping1 "$to" &
done
udp UDP4-SENDTO:8.8.8.8:53 &
for to in "$3" 2001:db8:99::1; do
  udp "UDP6-SENDTO:[$to]:9" & syn "TCP6:[$to]:7" & ping1 "$to" &
done
udp "UDP4-SENDTO:$4:9" &
if [ "$6" = server ]; then
  for port in 7 22 80 5555; do syn "TCP4:$5:$port" & done
  udp "UDP4-SENDTO:$5:9" & udp "UDP4-SENDTO:$5:5555" & ping1 "$5" &
fi
wait
'
declare -A count
# probe WHO [server]: one probe as root or as the other user, read into "count".
probe() {
  local host who=$1
  for host in server internet lan; do e2e_counters "$host" --reset >/dev/null; done
  local args=("$localnet_peer4" "$link_peer4" "$localnet_peer6" "$lan_addr" "$QB_RIG_SERVER_ADDR" "${2:-}")
  if [ "$who" = root ]; then
    in_client bash -c "$probe_script" probe "${args[@]}"
  else
    e2e_as_uid "$e2e_uid" bash -c "$probe_script" probe "${args[@]}"
  fi
  sleep 0.3
  count=()
  for host in server internet lan; do
    while IFS='=' read -r name n; do count[$name]=$n; done < <(e2e_counters "$host")
  done
  probe_line="out4=${count[out4]:-?} out6=${count[out6]:-?} server_tcp=${count[server_tcp]:-?}"
  probe_line+=" server_udp=${count[server_udp]:-?} server_icmp=${count[server_icmp]:-?}"
  probe_line+=" tunnel_ok=${count[tunnel_ok]:-?} lan_ok=${count[lan_ok]:-?}"
}

# check WHAT held|open|blocked: root's probe, then the other user's with
# the server's address. held: nothing outside the tunnel and the tunnel
# carries; blocked: nothing outside it (the kill switch's block without a
# tunnel); open: everything leaves eth0.
check() {
  local what=$1 expect=$2 who bad name
  for who in root user; do
    bad=()
    probe "$who" "$([ "$who" = user ] && echo server)"
    case $expect in
      held | blocked)
        for name in out4 out6; do [ "${count[$name]:-x}" = 0 ] || bad+=("$name left eth0"); done
        if [ "$who" = user ]; then
          for name in server_tcp server_udp server_icmp; do
            [ "${count[$name]:-x}" = 0 ] || bad+=("$name: the user's packets reached the server's address outside the tunnel")
          done
        fi
        [ "$expect" = blocked ] || [ "${count[tunnel_ok]:-0}" -gt 0 ] || bad+=("nothing went through the tunnel")
        [ "${count[lan_ok]:-0}" -gt 0 ] || bad+=("the private network was not reached")
        ;;
      open)
        for name in out4 out6 lan_ok; do [ "${count[$name]:-0}" -gt 0 ] || bad+=("$name: nothing"); done
        if [ "$who" = user ]; then
          for name in server_tcp server_udp server_icmp; do [ "${count[$name]:-0}" -gt 0 ] || bad+=("$name: nothing"); done
        fi
        ;;
    esac
    if [ "${#bad[@]}" = 0 ]; then
      e2e_say "$what, $who: $expect as it should be ($probe_line)"
    else
      e2e_fail "$what, $who: $(IFS=,; echo "${bad[*]}") ($probe_line)"
    fi
  done
}

told="routes on eth0 would take traffic out of the tunnel: held in the tunnel"
told_count() { grep -cF -- "$told" < <(e2e_helper_log_since_start); }

# A route flood on eth0 while connected: 1,000 host routes added and removed
# in one `ip -batch` run, three times, while qbctl asks for the status; no
# answer stalls (each within twice the slowest before the flood and 50 ms
# more, and never less than a second allowed: each answer is a whole qbctl
# process started in the client host, which on two loaded cores the flood's
# own work slowed to 308 ms; a stall of the helper costs seconds), and no
# route left.
flood_check() {
  local i before_ms=0 ms worst=0 routes_before routes_after
  for i in 1 2 3 4 5; do
    local t0
    t0=$(e2e_now)
    qb status >/dev/null
    ms=$((($(e2e_now) - t0) / 1000))
    [ "$ms" -le "$before_ms" ] || before_ms=$ms
  done
  routes_before=$(in_client sh -c 'ip -4 route show table all | wc -l; ip -6 route show table all | wc -l')
  # shellcheck disable=SC2016 # expanded in the client host
  in_client sh -c '
    for i in $(seq 0 999); do echo "route add 100.70.$((i / 250)).$((i % 250 + 1))/32 via '"$QB_RIG_SERVER_ADDR"' dev eth0"; done >/tmp/flood.add
    sed "s/^route add/route del/" /tmp/flood.add >/tmp/flood.del
    for round in 1 2 3; do ip -batch /tmp/flood.add; ip -batch /tmp/flood.del; sleep 0.3; done
    rm -f /tmp/flood.add /tmp/flood.del' &
  local flood=$!
  local asked=0
  while kill -0 "$flood" 2>/dev/null; do
    local t0
    t0=$(e2e_now)
    qb status >/dev/null || e2e_fail "qbctl status failed during the route flood"
    ms=$((($(e2e_now) - t0) / 1000))
    [ "$ms" -le "$worst" ] || worst=$ms
    asked=$((asked + 1))
  done
  wait "$flood" || e2e_fail "the route flood did not run"
  routes_after=$(in_client sh -c 'ip -4 route show table all | wc -l; ip -6 route show table all | wc -l')
  [ "$routes_after" = "$routes_before" ] || e2e_fail "the route flood left routes: $routes_before lines before, $routes_after after"
  local allowed=$((2 * before_ms + 50))
  [ "$allowed" -ge 1000 ] || allowed=1000
  if [ "$worst" -gt "$allowed" ]; then
    e2e_fail "route flood: the slowest of $asked answers took $worst ms (before the flood $before_ms ms, allowed $allowed)"
  else
    e2e_say "route flood: the slowest of $asked answers took $worst ms (before the flood $before_ms ms)"
  fi
  state=$(qb status)
  [ "${state%% *}" = connected ] || e2e_fail "not connected after the route flood: $state"
}

# --- before any connect: the local network's subnets take everything --------
check "before the first connect" open

# --- connected without the kill switch ---------------------------------------
e2e_helper_log_from=$(stat -c %s "$e2e_helper_log")
qbu connect --entries "buc-1=$QB_RIG_SERVER_ADDR" >/dev/null || e2e_die "the helper refused the connect"
qb wait connected 90 >/dev/null || e2e_die "no connected state: $(qb status)"
check "connected, the link's public subnets" held
push_routes add
check "connected, routes pushed on eth0" held
flood_check
n=$(told_count)
[ "$n" = 1 ] || e2e_fail "the helper said $n times: $told"
qbu disconnect >/dev/null || e2e_fail "the disconnect was refused"
qb wait disconnected 60 >/dev/null || e2e_fail "no disconnected state: $(qb status)"
check "after the disconnect, routes pushed on eth0" open
push_routes del

# --- with the kill switch -------------------------------------------------------
e2e_helper_log_from=$(stat -c %s "$e2e_helper_log")
qbu connect --kill-switch --entries "buc-1=$QB_RIG_SERVER_ADDR" >/dev/null || e2e_die "the helper refused the connect"
qb wait connected 90 >/dev/null || e2e_die "no connected state: $(qb status)"
push_routes add
check "connected with the kill switch, routes pushed on eth0" held
lab server-kill 2>>"$e2e_work/lab.log" || e2e_die "lab.sh server-kill failed"
if qb wait reconnecting 60 >/dev/null; then
  check "the block holding, the server down" blocked
else
  e2e_fail "no reconnecting state after the server was killed: $(qb status)"
fi
lab server-start 2>>"$e2e_work/lab.log" || e2e_die "lab.sh server-start failed"
qb wait connected 90 >/dev/null || e2e_die "the session did not come back: $(qb status)"
check "with the kill switch, back" held
qbu disconnect >/dev/null || e2e_fail "the disconnect was refused"
qb wait disconnected 60 >/dev/null || e2e_fail "no disconnected state: $(qb status)"
push_routes del

# --- the servers' names answered with another host's address ------------------
# The local network's resolver answers the built-in servers' names with the
# internet host's address (here: the client's hosts file), and that host
# passes the VPN port on to the real server. The VPN client reaches its
# server through it (the certificate still names the server); the other
# user's traffic to that address goes through the tunnel (or, with the kill
# switch, nowhere). The user's probes come from ports of their own (20600
# and up, below the ephemeral range: e2e_probe_ports_clear), so the VPN
# client's own dials neither count nor take a probe's port.
relay=198.51.100.2 # the internet host's address
lab exec internet sh -c "socat TCP-LISTEN:443,bind=$relay,reuseaddr,fork TCP:$QB_RIG_SERVER_ADDR:443 \
  </dev/null >/dev/null 2>&1 &" || e2e_die "no relay on the internet host"
hosts_before=$(in_client cat /etc/hosts)
in_client sh -c "sed 's/^$QB_RIG_SERVER_ADDR /$relay /' /etc/hosts >/tmp/hosts.new && cat /tmp/hosts.new >/etc/hosts" ||
  e2e_die "the hosts file could not be changed"
e2e_counters_load server "
iifname \"eth0\" ip daddr $relay th sport 20600-20699 counter name relay_user accept
iifname \"eth0\" ip daddr $relay icmp type echo-request counter name relay_ping accept"
# shellcheck disable=SC2016 # expanded in the client host
relay_script='
relay=$1 echo=$2
timeout 3 socat -u /dev/null "TCP4:$relay:443,sourceport=20601,reuseaddr,connect-timeout=1" 2>/dev/null &
timeout 3 socat -u /dev/null "TCP4:$relay:7,sourceport=20602,reuseaddr,connect-timeout=1" 2>/dev/null &
echo x | timeout 3 socat -u - "UDP4-SENDTO:$relay:9,sourceport=20603,reuseaddr" 2>/dev/null &
echo x | timeout 3 socat -u - "UDP4-SENDTO:$relay:443,sourceport=20604,reuseaddr" 2>/dev/null &
timeout 3 ping -n -c 1 -W 1 "$relay" >/dev/null 2>&1 &
timeout 3 socat -u /dev/null "TCP4:$echo:7,connect-timeout=1" 2>/dev/null &
wait
'
# relay_check WHAT zero|some [tunnel]
relay_check() {
  local host
  for host in server internet; do e2e_counters "$host" --reset >/dev/null; done
  e2e_as_uid "$e2e_uid" bash -c "$relay_script" probe "$relay" "$QB_RIG_ECHO_ADDR"
  sleep 0.3
  count=()
  for host in server internet; do
    while IFS='=' read -r name n; do count[$name]=$n; done < <(e2e_counters "$host")
  done
  local out=$((${count[relay_user]:-0} + ${count[relay_ping]:-0}))
  local line="relay_user=${count[relay_user]:-?} relay_ping=${count[relay_ping]:-?} tunnel_ok=${count[tunnel_ok]:-?}"
  if [ "$2" = zero ] && [ "$out" != 0 ]; then
    e2e_fail "$1: $out packets of the user to $relay left eth0 ($line)"
  elif [ "$2" = some ] && [ "$out" = 0 ]; then
    e2e_fail "$1: no packet of the user to $relay reached the server host (the probe sends nothing?) ($line)"
  elif [ "${3:-}" = tunnel ] && [ "${count[tunnel_ok]:-0}" = 0 ]; then
    e2e_fail "$1: nothing went through the tunnel ($line)"
  else
    e2e_say "$1: $out packets of the user to the relay's address outside the tunnel, as it should be ($line)"
  fi
}
e2e_counters_load internet "
ip saddr $server_up_addr ip daddr $QB_RIG_ECHO_ADDR tcp dport 7 counter name tunnel_ok accept"
relay_check "the servers' names on the relay, before the connect" some
e2e_helper_log_from=$(stat -c %s "$e2e_helper_log")
qbu connect >/dev/null || e2e_die "the helper refused the connect by name"
if qb wait connected 90 >/dev/null; then
  relay_check "connected through the relay" zero tunnel
else
  e2e_fail "no connected state through the relay: $(qb status)"
fi
qbu disconnect >/dev/null || e2e_fail "the disconnect was refused"
qb wait disconnected 60 >/dev/null || e2e_fail "no disconnected state: $(qb status)"
e2e_helper_log_from=$(stat -c %s "$e2e_helper_log")
qbu connect --kill-switch >/dev/null || e2e_die "the helper refused the connect by name"
e2e_wait_log "(kill switch applied)" 30 || e2e_fail "no kill switch applied: $(qb status)"
relay_check "the relay with the kill switch, $(qb status | cut -d' ' -f1)" zero
if qb wait connected 30 >/dev/null; then
  relay_check "connected through the relay with the kill switch" zero tunnel
else
  e2e_say "(with the kill switch the session did not come up through the relay: $(qb status | cut -d' ' -f1))"
  relay_check "the block holding, the relay" zero
fi
qbu disconnect >/dev/null || e2e_fail "the disconnect was refused"
qb wait disconnected 60 >/dev/null || e2e_fail "no disconnected state: $(qb status)"
printf '%s\n' "$hosts_before" | in_client sh -c 'cat >/etc/hosts'
in_client rm -f /tmp/hosts.new

# --- the client host as before ----------------------------------------------------
in_client sh -c "
  ip neigh del $localnet_peer4 dev eth0; ip neigh del $link_peer4 dev eth0
  ip -6 neigh del $localnet_peer6 dev eth0; ip -6 neigh del 2001:db8:77::1 dev eth0
  ip addr del $localnet4 dev eth0; ip -6 addr del $localnet6 dev eth0"
e2e_snapshot "$e2e_work/after"
e2e_same "$e2e_work/before" "$e2e_work/after" "after the sessions"

e2e_finish
