#!/usr/bin/env bash
# The re-decision on a new network in the lab: qb-connection-lab, signed in
# at the account stand-in with Automatic tuning on, connects through a plan
# while the client host has a Wi-Fi link (a stand-in wlp2s0 beside its
# cable eth0, so its names read as Wi-Fi). The Wi-Fi goes and another cable
# (a stand-in enp3s0) comes; the VPN server is killed and started again, so
# the helper reconnects the session by itself; the controller then ends the
# session and sends a new plan for the cable, which connects.
#
#   connection_redecide_lab_test.sh BUILD_DIR
set -uo pipefail
# shellcheck source=tests/e2e/lib.sh
. "$(dirname "$0")/../../../tests/e2e/lib.sh"
# shellcheck source=app/tests/connection/lab_tool.sh
. "$(dirname "$0")/lab_tool.sh"
e2e_init app_connection_redecide "${1:-}"
tool=$build/app/connection/qb-connection-lab
if [ ! -x "$tool" ]; then
  echo "qb-connection-lab is not built in $build: skipped"
  exit 77
fi
e2e_lab_up
# shellcheck disable=SC2119 # the helper with its defaults
e2e_helper_start

# A stand-in link of the client host with one address, up (a veth pair:
# the lab's kernel may have no dummy links; the peer has no address, so it
# is no active interface); or gone with its peer.
link_add() {
  if ! { in_client ip link add "$1" type veth peer name "$1p" && in_client ip addr add "$2/32" dev "$1" &&
    in_client ip link set "$1p" up && in_client ip link set "$1" up; }; then
    e2e_die "the stand-in link $1 could not be made"
  fi
}
link_del() { in_client ip link del "$1" || e2e_die "the stand-in link $1 could not be removed"; }

link_add wlp2s0 198.51.100.2
# The tool takes the plan path only when asked.
lab_tool_env=(QB_LAB_PLANS=1)
lab_tool_start "$tool"
wait_line 0 '^vpn disconnected' $((10 * e2e_scale)) || e2e_die "the controller did not start: $(cat "$out" "$err")"
m=$(mark)
send login
wait_line "$m" '^login ' $((20 * e2e_scale)) || e2e_die "no sign-in: $(shown)"
m=$(mark)
send 'auto on'
wait_line "$m" '^ok auto on$' 10 || e2e_die "the setting did not change: $(shown)"

# --- 1. a plan connected over Wi-Fi -------------------------------------------
e=$(err_mark)
m=$(mark)
send connect
wait_line "$m" '^vpn connected' $((90 * e2e_scale)) || e2e_die "no connected state: $(shown) $(tail -n 5 "$err")"
first=$(log_since "$e" | grep -m1 -E '^auto plan [0-9a-f-]{36}: accepted as ' | sed -E 's/^auto plan ([0-9a-f-]{36}): .*/\1/')
[ -n "$first" ] || e2e_die "no accepted plan: $(log_since "$e" | grep '^auto plan' | tr '\n' ';')"
e2e_say "plan $first connected over wlp2s0"
# A test running holds the re-decision: the after-connect work ends first.
if wait_line "$m" '^testing true' 5; then
  t=$(grep -n -m1 '^testing true' <(tail -n "+$((m + 1))" "$out") | cut -d: -f1)
  wait_line "$((m + t))" '^testing false' $((60 * e2e_scale)) || e2e_die "the after-connect work did not end: $(shown)"
fi

# --- 2. Wi-Fi to a cable, and the helper reconnects by itself -----------------
link_del wlp2s0
link_add enp3s0 198.51.100.3
e=$(err_mark)
m=$(mark)
lab server-kill 2>>"$e2e_work/lab.log" || e2e_die "lab.sh server-kill failed"
wait_line "$m" '^vpn reconnecting' $((60 * e2e_scale)) || e2e_die "no reconnecting state: $(shown)"
lab server-start 2>>"$e2e_work/lab.log" || e2e_die "lab.sh server-start failed"
line="auto plan $first: the network changed during the session (wifi/-/- -> ethernet/-/-); a new plan for the new network"
wait_log "$e" "^$(sed 's/[][().*/+?^$|]/\\&/g' <<<"$line")\$" $((120 * e2e_scale)) ||
  e2e_die "no re-decision: $(log_since "$e" | tail -n 30 | tr '\n' ';')"
wait_log "$e" '^auto plan [0-9a-f-]{36}: accepted as ' $((60 * e2e_scale)) ||
  e2e_die "no new plan accepted: $(log_since "$e" | grep '^auto plan' | tr '\n' ';')"
second=$(log_since "$e" | grep -m1 -E '^auto plan [0-9a-f-]{36}: accepted as ' | sed -E 's/^auto plan ([0-9a-f-]{36}): .*/\1/')
[ "$second" != "$first" ] || e2e_fail "the re-decision sent no new plan"
m2=$(mark)
after "$m" | grep -q '^vpn connected' ||
  wait_line "$m2" '^vpn connected' $((90 * e2e_scale)) || e2e_fail "the new plan did not connect: $(shown)"
e2e_say "the cable's plan $second after the re-decision"
[ "$(log_since "$e" | grep -c 'the network changed during the session')" = 1 ] ||
  e2e_fail "more than one re-decision: $(log_since "$e" | grep 'network changed' | tr '\n' ';')"

m=$(mark)
send disconnect
wait_line "$m" '^vpn disconnected' $((30 * e2e_scale)) || e2e_fail "no disconnected state: $(shown)"
lab_tool_end
e2e_finish
