#!/usr/bin/env bash
# The desktop app's Automatic connect in the lab: qb-connection-lab, signed
# in at the account stand-in (whose server list names the lab's server),
# with Automatic tuning on hands the route walk to the lab's helper as one
# plan; the helper walks it and the session comes up. With the server's
# port 443 closed by nft in the server host the plan's first attempt fails
# and a later one connects on another port.
# The benchmark, in the same run: the connect's time (command to the
# connected state) on the plan path beside the same connect with Automatic
# tuning off, with the plan gate's wait and the network cost's read shown
# apart (the tool's stopwatch lines, QB_LAB_BENCH=1); printed as "bench: ...".
# The tool takes the plan path only with QB_LAB_PLANS=1.
#
#   connection_auto_lab_test.sh BUILD_DIR
set -uo pipefail
# shellcheck source=tests/e2e/lib.sh
. "$(dirname "$0")/../../../tests/e2e/lib.sh"
# shellcheck source=app/tests/connection/lab_tool.sh
. "$(dirname "$0")/lab_tool.sh"
e2e_init app_connection_auto "${1:-}"
tool=$build/app/connection/qb-connection-lab
if [ ! -x "$tool" ]; then
  echo "qb-connection-lab is not built in $build: skipped"
  exit 77
fi
e2e_lab_up
# shellcheck disable=SC2119 # the helper with its defaults
e2e_helper_start
server=$(e2e_lab_fact QB_RIG_SERVER_ADDR)
readonly runs=${QB_E2E_AUTO_RUNS:-5}

# The app log's lines (standard error) after line FROM of it.
# The first line after FROM that matches REGEX.
line_after() { tail -n "+$(($1 + 1))" "$out" | grep -m1 -E -- "$2"; }

# port443 closed|open: the server host answers SYNs to 443 with a reset.
port443() {
  if [ "$1" = closed ]; then
    lab exec server nft -f - <<EOF || e2e_die "nft on the server failed"
table inet qbauto
delete table inet qbauto
table inet qbauto {
  chain input {
    type filter hook input priority -10; policy accept;
    iifname "eth0" tcp dport 443 reject with tcp reset
  }
}
EOF
  else
    lab exec server nft delete table inet qbauto 2>/dev/null || true
  fi
}

# The server's own ports of the established TCP connections from the
# client host, once each.
# shellcheck disable=SC2317 # called through $while_connected
session_ports() {
  lab exec server ss -Htn state established |
    awk -v s="$server" -v c="$QB_RIG_CLIENT_ADDR" '{
      local = ""; peer = 0
      for (i = 1; i <= NF; i++) {
        if (index($i, s ":") == 1) local = substr($i, length(s) + 2)
        if (index($i, c ":") == 1) peer = 1
      }
      if (local != "" && peer) print local
    }' | sort -u | tr '\n' ' '
}

# connect_once: one connect to the connected state and its disconnect;
# prints "CONNECTED_MS GATE_MS COST_MS HANDOVER_MS FINGERPRINT_MS" (a dash
# for a wait that did not happen; the hand-over is the connect command's
# own time: the road's end, once the helper took the request or the plan;
# the fingerprint's reads, with their address lookups, added up). While connected, the command in $while_connected runs, if any.
while_connected=
connect_once() {
  local m e connected gate cost handover fingerprint
  m=$(mark)
  send connect
  wait_line "$m" '^vpn connected' $((90 * e2e_scale)) || e2e_die "no connected state: $(shown) $(tail -n 5 "$err")"
  wait_line "$m" '^(ok|failed) connect' $((30 * e2e_scale)) || e2e_die "the connect did not end: $(shown)"
  line_after "$m" '^ok connect$' >/dev/null || e2e_fail "the connect failed: $(shown)"
  connected=$(line_after "$m" '^bench connected ' | awk '{ print $3 }')
  gate=$(line_after "$m" '^bench gate ' | awk '{ print $3 }')
  cost=$(line_after "$m" '^bench cost ' | awk '{ print $3 }')
  handover=$(line_after "$m" '^took connect ' | awk '{ print $3 }')
  fingerprint=$(tail -n "+$((m + 1))" "$out" | awk '$1 == "bench" && $2 == "fingerprint" { t += $3; n++ } END { if (n) print t }')
  [ -z "$while_connected" ] || "$while_connected"
  e=$(mark)
  send disconnect
  wait_line "$e" '^ok disconnect$' $((30 * e2e_scale)) || e2e_die "no disconnect: $(shown)"
  wait_line "$e" '^vpn disconnected' $((30 * e2e_scale)) || e2e_die "no disconnected state: $(shown)"
  echo "${connected:--} ${gate:--} ${cost:--} ${handover:--} ${fingerprint:--}"
}

lab_tool_env=(QB_LAB_PLANS=1 QB_LAB_BENCH=1)
lab_tool_start "$tool"
wait_line 0 '^vpn disconnected' $((10 * e2e_scale)) || e2e_die "the controller did not start: $(cat "$out" "$err")"
grep -qx 'engine helper' "$out" || e2e_die "the controller did not choose the helper engine: $(shown)"

# The stand-in's server list is the directory the plan is built from.
m=$(mark)
send login
wait_line "$m" '^login ' $((20 * e2e_scale)) || e2e_die "no sign-in: $(shown)"
[ "$(line_after "$m" '^login ')" = "login LoginOk" ] || e2e_die "the sign-in failed: $(shown)"
m=$(mark)
send servers
wait_line "$m" '^servers ' $((20 * e2e_scale)) || e2e_die "no directory: $(shown)"
servers=$(line_after "$m" '^servers ')
[ "$servers" = "servers lab-1 buc-1=$server" ] || e2e_die "the directory does not name the lab's server: $servers"
m=$(mark)
send 'auto on'
wait_line "$m" '^ok auto on$' 10 || e2e_die "the setting did not change: $(shown)"

# --- 1. an Automatic connect through a plan the helper walks -----------------
e=$(err_mark)
first=$(connect_once)
plan=$(log_since "$e" | grep -m1 -E '^auto plan [0-9a-f-]{36}: ') || e2e_die "no plan line: $(log_since "$e" | tail -n 20)"
id=$(sed -E 's/^auto plan ([0-9a-f-]{36}): .*/\1/' <<<"$plan")
e2e_say "$plan"
log_since "$e" | grep -q "^auto plan $id: accepted as " ||
  e2e_fail "the helper did not accept the plan: $(log_since "$e" | grep '^auto plan' | tr '\n' ';')"
grep -q "directory lab-1" <<<"$plan" || e2e_fail "the plan is not built from the stand-in's list: $plan"
e2e_log_has "plan $id accepted as " || e2e_fail "the helper's log has no plan $id"
! log_since "$e" | grep -q '^connect plan: ' || e2e_fail "the app walked the road itself beside the plan"
e2e_say "the plan's connect: $first (connected, gate, cost, hand-over, fingerprint ms)"

# --- 2. port 443 closed: a later attempt of the plan -------------------------
# The session's port on the server while it is up.
closed_ports=$e2e_work/closed-ports
# shellcheck disable=SC2317 # called through $while_connected
keep_ports() { session_ports >"$closed_ports"; }
port443 closed
e=$(err_mark)
helper_from=$(e2e_helper_log_since_start | wc -l)
while_connected=keep_ports
closed=$(connect_once)
while_connected=
port443 open
id=$(log_since "$e" | grep -m1 -E '^auto plan [0-9a-f-]{36}: ' | sed -E 's/^auto plan ([0-9a-f-]{36}): .*/\1/')
[ -n "$id" ] || e2e_die "no plan line with 443 closed: $(log_since "$e" | tail -n 20)"
walk=$(e2e_helper_log_since_start | tail -n "+$((helper_from + 1))")
grep -q "plan attempt .*:443 (tcp.primary) failed" <<<"$walk" ||
  e2e_fail "no failed attempt on 443 in the plan's first stage: $(grep 'plan ' <<<"$walk" | tail -n 10 | tr '\n' ';')"
ports=$(cat "$closed_ports")
case " $ports" in
  *" 443 "* | " ") e2e_fail "with 443 closed the session's connections are on '${ports}'" ;;
esac
e2e_say "with 443 closed: the session on the server's port ${ports}after: $(grep -E 'plan (attempt|stage)' <<<"$walk" | sed -E 's/: Connection to the server failed.*/: failed/' | head -n 4 | tr '\n' ';')"

# --- 3. the benchmark: the plan path beside the road with Automatic off ------
plan_runs=()
for ((i = 0; i < runs; i++)); do plan_runs+=("$(connect_once)"); done
m=$(mark)
send 'auto off'
wait_line "$m" '^ok auto off$' 10 || e2e_die "the setting did not change: $(shown)"
e=$(err_mark)
road_runs=()
for ((i = 0; i < runs; i++)); do road_runs+=("$(connect_once)"); done
log_since "$e" | grep -q '^connect plan: buc-1 .*, manual ' ||
  e2e_fail "no manual connect line with Automatic off: $(log_since "$e" | grep '^connect plan' | tr '\n' ';')"
! log_since "$e" | grep -q '^auto plan ' || e2e_fail "a plan with Automatic off"

# column N of the runs given, and its median
column() {
  local n=$1
  shift
  printf '%s\n' "$@" | awk -v n="$n" '$n != "-" { print $n }'
}
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR) print v[int((NR + 1) / 2)]; else print "-" }'; }
summary() {
  local what=$1 n=$2
  shift 2
  echo "$what $(column "$n" "$@" | tr '\n' ' ')(median $(column "$n" "$@" | median))"
}
e2e_say "bench: connect to connected (ms), first of the controller on the plan path: $first; with 443 closed: $closed"
e2e_say "bench: plan path: $(summary connect 1 "${plan_runs[@]}"); $(summary 'gate wait' 2 "${plan_runs[@]}"); $(summary 'cost read' 3 "${plan_runs[@]}"); $(summary 'hand-over' 4 "${plan_runs[@]}"); $(summary fingerprint 5 "${plan_runs[@]}")"
e2e_say "bench: Automatic off: $(summary connect 1 "${road_runs[@]}"); $(summary 'gate wait' 2 "${road_runs[@]}"); $(summary 'cost read' 3 "${road_runs[@]}"); $(summary 'hand-over' 4 "${road_runs[@]}"); $(summary fingerprint 5 "${road_runs[@]}")"

lab_tool_end
e2e_finish
