#!/usr/bin/env bash
# The desktop app's restricted mode in the lab, as the lab's ordinary user in
# the client host (qb-connection-lab):
# - the lab's server under two addresses in the directory, nft in the client
#   host dropping the first entirely and the second on every port but 5555:
#   the usual pick finds nothing, restricted mode is offered (servers
#   blocked), the accepted walk wins on 5555 and the route is remembered;
# - the next connect takes that route first, without an offer (the usual
#   way's check missing the open port, which answers its first SYNs late);
# - with every server silent and the account service refused, a portal
#   stand-in answering 302 at the baseline address makes the captive-portal
#   offer, and declining it leaves the captivePortal error;
# - in a network namespace without IPv4 the walk logs "(no IPv4: names
#   first)";
# - no host change is left after a case (the client host's routes, rules,
#   addresses, rule set and resolver file);
# - the benchmark: time to connected with the usual port blocked, the first
#   visit (offer, then the walk) beside the second (the remembered route),
#   from the tool's "took" lines, QB_E2E_RESTRICTED_RUNS fresh runs
#   (default 3), printed as "bench: ...".
#
# The engine's R-UDP, DNS and ICMP transports need the service's own VPN
# client build, which the lab lacks; the walk here wins on TCP before them.
#
#   connection_restricted_lab_test.sh BUILD_DIR
set -uo pipefail
# shellcheck source=tests/e2e/lib.sh
. "$(dirname "$0")/../../../tests/e2e/lib.sh"
# shellcheck source=app/tests/connection/lab_tool.sh
. "$(dirname "$0")/lab_tool.sh"
# shellcheck source=app/tests/connection/restricted_lab.sh
. "$(dirname "$0")/restricted_lab.sh"
e2e_init app_connection_restricted "${1:-}"
tool=$build/app/connection/qb-connection-lab
if [ ! -x "$tool" ]; then
  echo "qb-connection-lab is not built in $build: skipped"
  exit 77
fi
e2e_lab_up
eval "$(lab env | grep -E '^QB_RIG_(ACCOUNT_DIR|ACCOUNT_ADDR)=')"
server=$(e2e_lab_fact QB_RIG_SERVER_ADDR)
second=198.51.100.11 # buc-1's built-in address, given to the lab's server
open_port=5555
portal=203.0.113.30 # the portal stand-in, in the internet host
runs=${QB_E2E_RESTRICTED_RUNS:-3}

lab exec server ip addr add "$second/32" dev lo || e2e_die "cannot give the server $second"
lab exec internet ip addr add "$portal/32" dev lo || e2e_die "cannot give the internet host $portal"
# The directory names the lab's server twice: its own address first, then
# the second.
python3 - "$QB_RIG_ACCOUNT_DIR/config.json" "$second" <<'PY' || e2e_die "cannot change the stand-in's directory"
import json, sys
path, second = sys.argv[1], sys.argv[2]
config = json.load(open(path))
entry = config["servers"]["servers"][0]
entry["endpoints"].append(dict(entry["endpoints"][0], dial=second))
with open(path, "w") as f:
    json.dump(config, f)
PY
{ lab account-stop && lab account-start; } 2>>"$e2e_work/lab.log" || e2e_die "the stand-in did not restart"

# Silence, not refusal: the first address on every TCP port, the second on
# all but one.
block() {
  in_client nft -f - <<EOF || e2e_die "cannot load the blocks in the client host"
table inet qbwalk {
  chain out {
    type filter hook output priority 0;
    ip daddr { $server, 198.51.100.12 } meta l4proto tcp drop
    ip daddr $second tcp dport != $open_port drop
  }
}
EOF
}
unblock() { in_client nft delete table inet qbwalk 2>/dev/null || true; }
# After a session on the open port the learned port order puts it first, and
# the usual way would answer again. On the second visit the open port lets
# the first two SYNs go unanswered (the first try and its retransmission
# 1 s later): the check of the usual way (1200 ms) misses, the remembered
# route's race (3 s) gets through.
slow_first_syns() {
  in_client nft -f - <<EOF || e2e_die "cannot slow the open port in the client host"
table inet qbslow {
  chain out {
    type filter hook output priority -1;
    ip daddr $second tcp dport $open_port tcp flags & (syn | ack) == syn quota until 150 bytes drop
  }
}
EOF
}
block
# shellcheck disable=SC2119 # the helper with its defaults
e2e_helper_start
e2e_snapshot "$e2e_work/before"

# first_visit: a connect that ends in the offer, then the accepted walk up to
# connected; the two commands' times (ms) in visit_connect and visit_walk.
first_visit() {
  local m e
  m=$(mark)
  e=$(err_mark)
  run_command connect $((120 * e2e_scale))
  out_since "$m" | grep -qx 'offer restricted' || e2e_die "no restricted offer: $(shown) $(log_since "$e" | tail -n 8)"
  out_since "$m" | grep -qx 'error noServerReachable' || e2e_fail "the offer's error is not noServerReachable: $(shown)"
  log_since "$e" | grep -qx 'restricted mode offered: restricted (servers blocked)' ||
    e2e_fail "no offer line: $(log_since "$e" | grep restricted)"
  [ "$(connects)" = "$connects_before" ] || e2e_fail "the usual pick reached the helper: $(connects) connect requests"
  visit_connect=$(took connect)
  m=$(mark)
  run_command 'restricted accept' $((240 * e2e_scale))
  wait_line "$m" '^vpn connected' $((60 * e2e_scale)) || e2e_die "the walk did not connect: $(shown) $(log_since "$e" | tail -n 8)"
  out_since "$m" | grep -qx 'offer none' || e2e_fail "the offer stayed: $(shown)"
  local winner
  winner=$(log_since "$e" | grep -m1 '^restricted walk winner ') || e2e_fail "no walk winner line: $(log_since "$e" | grep restricted)"
  [[ $winner == "restricted walk winner buc-1 directIp:$open_port "* ]] ||
    e2e_fail "the walk did not win on $second:$open_port: $winner"
  visit_walk=$(took 'restricted accept')
}
# second_visit: a connect that takes the remembered route; its time (ms) in
# visit_second.
second_visit() {
  local m e
  m=$(mark)
  e=$(err_mark)
  run_command connect $((120 * e2e_scale))
  wait_line "$m" '^vpn connected' $((60 * e2e_scale)) || e2e_die "the remembered route did not connect: $(shown) $(log_since "$e" | tail -n 8)"
  ! out_since "$m" | grep -q '^offer restricted' || e2e_fail "the second visit asked again: $(shown)"
  log_since "$e" | grep -qx "restricted: remembered restricted buc-1 ip:$open_port tried first" ||
    e2e_fail "the remembered route was not tried first: $(log_since "$e" | grep restricted)"
  ! log_since "$e" | grep -q '^restricted walk: ' || e2e_fail "the second visit walked: $(log_since "$e" | grep 'restricted walk')"
  visit_second=$(took connect)
}
# same_host WHAT: the client host as before the case.
same_host() {
  e2e_snapshot "$e2e_work/after"
  e2e_same "$e2e_work/before" "$e2e_work/after" "$1"
}

# 1, 2. The walk, then the remembered route; both timed, runs times.
first_ms=()
walk_ms=()
second_ms=()
for ((run = 1; run <= runs; run++)); do
  start_tool
  # The directory first: its order of the two addresses is the pick's.
  run_command login $((30 * e2e_scale))
  run_command servers $((30 * e2e_scale))
  connects_before=$(connects)
  first_visit
  first_ms+=("$(awk -v a="$visit_connect" -v b="$visit_walk" 'BEGIN { printf "%.1f", a + b }')")
  walk_ms+=("$visit_walk")
  if [ "$run" = 1 ]; then
    route=$(remembered)
    [ "$route" = "restricted buc-1 $second $open_port tcp" ] || e2e_fail "the remembered route: ${route:-none}"
  fi
  disconnect
  same_host "after the walk's session (run $run)"
  slow_first_syns
  second_visit
  in_client nft delete table inet qbslow || e2e_fail "the slow port's table was gone"
  second_ms+=("$visit_second")
  disconnect
  same_host "after the remembered route's session (run $run)"
  lab_tool_end
done
# "median MS (min-max)" of the arguments.
figures() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { printf "median %.0f ms (%.0f-%.0f)", v[int((NR + 1) / 2)], v[1], v[NR] }'; }
e2e_say "bench: connected with 443 blocked, $runs runs: first visit (connect to the offer + the accepted walk) $(figures "${first_ms[@]}"), of it the walk $(figures "${walk_ms[@]}"); second visit (remembered route) $(figures "${second_ms[@]}")"

# 3. The captive portal: every server silent, the account service refused
# (so the offer checks the baseline), a 302 at the baseline address.
in_client nft add rule inet qbwalk out ip daddr "$second" meta l4proto tcp drop || e2e_die "cannot silence $second"
in_client nft add rule inet qbwalk out ip daddr "$QB_RIG_ACCOUNT_ADDR" tcp dport 443 reject with tcp reset ||
  e2e_die "cannot refuse the account service"
e2e_snapshot "$e2e_work/before"
# shellcheck disable=SC2016 # the inner shell expands them
portal_pid=$(lab exec internet sh -c 'python3 -c "$1" "$2" </dev/null >/dev/null 2>&1 & echo $!' portal '
import http.server, sys
class Portal(http.server.BaseHTTPRequestHandler):
    def answer(self):
        self.send_response(302)
        self.send_header("Location", "http://portal.example.test/login")
        self.send_header("Content-Length", "0")
        self.end_headers()
    do_GET = do_HEAD = answer
    def log_message(self, *args):
        pass
http.server.HTTPServer((sys.argv[1], 80), Portal).serve_forever()
' "$portal") || e2e_die "the portal stand-in did not start"
for ((i = 0; i < 50; i++)); do
  lab exec internet ss -Hltn src "$portal" | grep -q LISTEN && break
  sleep 0.1
done
start_tool "QB_LAB_BASELINE_URL=https://$portal/generate_204"
connects_before=$(connects)
e=$(err_mark)
m=$(mark)
run_command connect $((120 * e2e_scale))
out_since "$m" | grep -qx 'offer restrictedCaptivePortal' || e2e_fail "no captive-portal offer: $(shown) $(log_since "$e" | tail -n 8)"
out_since "$m" | grep -qx 'error captivePortal' || e2e_fail "the captive offer's error is not captivePortal: $(shown)"
m=$(mark)
run_command 'restricted decline' $((10 * e2e_scale))
wait_line "$m" '^offer none$' 5 || e2e_fail "declining left the offer: $(shown)"
! out_since "$m" | grep -q '^error ' || e2e_fail "declining the captive offer changed the error: $(shown)"
[ "$(connects)" = "$connects_before" ] || e2e_fail "the captive portal case reached the helper"
lab_tool_end
lab exec internet kill "$portal_pid" || e2e_fail "the portal stand-in was gone"
same_host "after the captive portal"

# 4. No IPv4: the tool in a network namespace of its own with only a
# loopback link (the helper's socket is a file: it still answers).
lab_tool_outer=(unshare --net --)
start_tool
lab_tool_outer=()
e=$(err_mark)
m=$(mark)
run_command connect $((120 * e2e_scale))
out_since "$m" | grep -q '^offer restricted$' || e2e_die "no offer without IPv4: $(shown) $(log_since "$e" | tail -n 8)"
m=$(mark)
send 'restricted accept'
for ((i = 0; i < 600 * e2e_scale; i++)); do
  log_since "$e" | grep -q '^restricted walk: ' && break
  sleep 0.1
done
walk=$(log_since "$e" | grep -m1 '^restricted walk: ') || e2e_fail "no walk line without IPv4: $(log_since "$e" | tail -n 8)"
[[ ${walk:-} == *" (no IPv4: names first)" ]] || e2e_fail "the walk line without IPv4: ${walk:-none}"
wait_line "$m" '^(ok|failed) restricted accept$' $((240 * e2e_scale)) || e2e_fail "the accept did not end: $(shown)"
# The engine's transports may have taken the connect over: end it.
run_command disconnect $((60 * e2e_scale))
lab_tool_end
same_host "after the case without IPv4"

unblock
e2e_finish
