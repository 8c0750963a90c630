#!/usr/bin/env bash
# The desktop app's endpoint pick in the lab: with the server's port 443
# dropped by nft in the client host, qb-connection-lab's connect wins on
# another of the lab server's ports, the session comes up there, and the
# endpoint memory holds both the failure on 443 and the winner's times.
#
#   connection_lab_ports_test.sh BUILD_DIR
set -uo pipefail
# shellcheck source=tests/e2e/lib.sh
. "$(dirname "$0")/../../../tests/e2e/lib.sh"
# shellcheck source=app/tests/connection/lab_tool.sh
. "$(dirname "$0")/lab_tool.sh"
e2e_init app_connection_lab_ports "${1:-}"
tool=$build/app/connection/qb-connection-lab
if [ ! -x "$tool" ]; then
  echo "qb-connection-lab is not built in $build: skipped"
  exit 77
fi
e2e_lab_up
# The built-in servers' addresses lead to the lab's server, as the race
# expects of them in the field (their names already do, by the client's
# hosts file).
for address in 198.51.100.11 198.51.100.12; do
  lab exec server ip addr add "$address/32" dev lo || e2e_die "cannot give the server the built-in address $address"
done
server=$(e2e_lab_fact QB_RIG_SERVER_ADDR)
# Silence, not refusal: the server's SYNs on 443 never leave the client host.
if ! { in_client nft add table inet qbpick &&
  in_client nft add chain inet qbpick out '{ type filter hook output priority 0; }' &&
  in_client nft add rule inet qbpick out ip daddr "{ $server, 198.51.100.11, 198.51.100.12 }" tcp dport 443 drop; }; then
  e2e_die "cannot drop port 443 in the client host"
fi
# shellcheck disable=SC2119 # the helper with its defaults
e2e_helper_start

lab_tool_start "$tool"

wait_line 0 '^vpn disconnected' $((10 * e2e_scale)) || e2e_die "the controller did not start: $(cat "$out" "$err")"

t0=$(e2e_now)
m=$(mark)
send connect
wait_line "$m" '^vpn connected' $((90 * e2e_scale)) || e2e_die "no connected state: $(shown) $(tail -n 5 "$err")"
wait_line "$m" '^ok connect$' $((10 * e2e_scale)) || e2e_fail "the connect did not end: $(shown)"
e2e_say "connected in $(e2e_since "$t0") s with 443 dropped"
winner=$(grep -m1 '^log: race winner ' "$err") || e2e_die "no race winner line: $(tail -n 10 "$err")"
e2e_say "${winner#log: }"
port=$(sed -E 's/^log: race winner [^ ]+ [a-zA-Z]+:([0-9]+) .*/\1/' <<<"$winner")
case $port in
  992 | 1194 | 5555) ;;
  *) e2e_fail "the race won on port $port, not another of the lab server's ports" ;;
esac
grep -q "connect requested: .*$port" < <(e2e_helper_log_since_start) ||
  e2e_fail "the request the helper took does not name port $port"

m=$(mark)
send memory
wait_line "$m" '^memory ' $((10 * e2e_scale)) || e2e_die "no memory line: $(shown)"
memory=$(grep -m1 '^memory ' "$out")
memory=${memory#memory }
# The winner's endpoint: a failure (443 silenced in the first race), a
# connect time (the other ports' race) and a success (the session).
check='
import json, re, sys
server = re.match(r"log: race winner (\S+) ", sys.argv[1]).group(1)
memory = json.load(sys.stdin)
stats = [s for servers in memory.values() if isinstance(servers, dict)
         for sid, dials in servers.items() if sid == server and isinstance(dials, dict)
         for s in dials.values() if isinstance(s, dict)]
sys.exit(0 if any(s.get("fail", 0) >= 1 and s.get("tcpMs") and s.get("ok", 0) >= 1 for s in stats) else 1)
'
python3 -c "$check" "$winner" <<<"$memory" || e2e_fail "the endpoint memory does not hold both: $memory"

m=$(mark)
send disconnect
wait_line "$m" '^vpn disconnected' $((30 * e2e_scale)) || e2e_fail "no disconnected state: $(shown)"
lab_tool_end
e2e_finish
