#!/usr/bin/env bash
# The desktop app's WSS CDN lane in the lab, as the lab's ordinary user in
# the client host (qb-connection-lab):
# - the lab's TLS WebSocket test edge runs in the internet host, started
#   here as the helper's CDN lab check starts it (that check's own binary,
#   its edge case alone), and forwards each lane to the lab's server;
# - the directory publishes the edge as buc-1's CDN endpoint, the account
#   has the "wss_cdn" feature, Automatic tuning is off and the manual WSS CDN
#   choice on; every TCP port of the server's addresses is silent in the
#   client host;
# - the lab's VPN client has no transport choice, so only the CDN lane is
#   left: the connect starts restricted mode at once, the controller's CDN
#   pick launches it, the session comes up through the edge, and the route
#   is remembered with the transport "cdnws";
# - no host change is left after the session (the client host's routes,
#   rules, addresses, rule set and resolver file), and the edge saw a lane.
#
#   connection_cdn_lab_test.sh BUILD_DIR
set -uo pipefail
# shellcheck source=tests/e2e/lib.sh
. "$(dirname "$0")/../../../tests/e2e/lib.sh"
# shellcheck source=app/tests/connection/lab_tool.sh
. "$(dirname "$0")/lab_tool.sh"
# shellcheck source=app/tests/connection/restricted_lab.sh
. "$(dirname "$0")/restricted_lab.sh"
e2e_init app_connection_cdn "${1:-}"
tool=$build/app/connection/qb-connection-lab
edge_bin=$build/helper/qb_helper_integration_tests
for program in "$tool" "$edge_bin"; do
  if [ ! -x "$program" ]; then
    echo "$program is not built: skipped"
    exit 77
  fi
done
e2e_lab_up
eval "$(lab env | grep -E '^QB_RIG_(ACCOUNT_DIR|INTERNET_PID|ECHO_NAME|CA)=')"
server=$(e2e_lab_fact QB_RIG_SERVER_ADDR)

# The edge, in the internet host; it stops at the mark "stop" in a folder of
# the build, which every host sees.
marks=$build/qb-cdn-e2e-$$
rm -rf "$marks"
mkdir -p "$marks"
stop_edge() {
  [ -n "${edge_job:-}" ] || return 0
  : >"$marks/stop"
  wait "$edge_job"
  edge_rc=$?
  edge_job=
}
lab exec internet /usr/bin/env QB_CDN_EDGE_IN_LAB=1 \
  "QB_CDN_EDGE_NETNS=$(readlink "/proc/$QB_RIG_INTERNET_PID/ns/net")" "QB_RIG_DIR=$QB_RIG_DIR" \
  "QB_CDN_LAB_MARKS=$marks" "$edge_bin" '--gtest_filter=CdnEdgeInLab.*' --gtest_color=no \
  >"$e2e_work/edge.out" 2>&1 &
edge_job=$!
# (e2e_cleanup reads the exit status from $?)
trap 'rc=$?; stop_edge; rm -rf "$marks"; (exit "$rc"); e2e_cleanup' EXIT
for ((i = 0; i < 300 * e2e_scale; i++)); do
  [ -s "$marks/edge-port" ] && break
  kill -0 "$edge_job" 2>/dev/null || break
  sleep 0.2
done
[ -s "$marks/edge-port" ] || e2e_die "the edge did not start: $(tail -n 20 "$e2e_work/edge.out")"
edge_port=$(cat "$marks/edge-port")
e2e_say "edge on $QB_RIG_ECHO_ADDR:$edge_port"

# The directory publishes the edge for buc-1, with edge ranges newer than
# the build's: the /30 around the edge's address (ranges are /30 at the
# narrowest), whose every address the internet host leads to the edge. The
# account has the feature.
edge_range=203.0.113.8/30
lab exec internet nft -f - <<EOF || e2e_die "cannot lead the edge range to the edge"
table ip qbedge {
  chain pre {
    type nat hook prerouting priority -100;
    ip daddr $edge_range tcp dport $edge_port dnat to $QB_RIG_ECHO_ADDR
  }
}
EOF
python3 - "$QB_RIG_ACCOUNT_DIR/config.json" "$QB_RIG_ECHO_NAME" "$edge_port" "$edge_range" <<'PY' ||
import json, sys
path, host, port, edges = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
config = json.load(open(path))
config["servers"]["servers"][0]["cdnEndpoints"] = [{"hosts": [host], "ports": [port], "path": "/qb-lane"}]
config["servers"]["cdnEdgeRanges"] = {"rev": "2099-01-01", "v4": [edges]}
config["account"]["features"] = ["wss_cdn"]
with open(path, "w") as f:
    json.dump(config, f)
PY
  e2e_die "cannot change the stand-in's directory"
{ lab account-stop && lab account-start; } 2>>"$e2e_work/lab.log" || e2e_die "the stand-in did not restart"

# The edges of the field chain to roots of the system's store: in the lab
# the test CA stands for them, in the client host's own /etc.
# shellcheck disable=SC2016 # the inner shell expands them
in_client sh -c 'cp "$1" /etc/ssl/certs/qb-lab-ca.pem &&
  ln -sf qb-lab-ca.pem "/etc/ssl/certs/$(openssl x509 -hash -noout -in "$1").0"' ca "$QB_RIG_CA" ||
  e2e_die "cannot trust the test CA in the client host"
# Silence on every TCP port of the server's addresses: only the edge is left.
in_client nft -f - <<EOF || e2e_die "cannot load the blocks in the client host"
table inet qbcdn {
  chain out {
    type filter hook output priority 0;
    ip daddr { $server, 198.51.100.11, 198.51.100.12 } meta l4proto tcp drop
  }
}
EOF
# shellcheck disable=SC2119 # the helper with its defaults
e2e_helper_start
e2e_snapshot "$e2e_work/before"

# shellcheck disable=SC2119 # no settings of its own
start_tool
run_command login $((30 * e2e_scale))
run_command servers $((30 * e2e_scale))
run_command 'auto off' 10
run_command 'wsscdn on' 10
e=$(err_mark)
m=$(mark)
t0=$(e2e_now)
run_command connect $((240 * e2e_scale))
wait_line "$m" '^vpn connected' $((120 * e2e_scale)) || e2e_die "no session through the edge: $(shown) $(log_since "$e" | tail -n 10)"
e2e_say "connected through the edge in $(e2e_since "$t0") s"

! out_since "$m" | grep -q '^offer ' || e2e_fail "restricted mode was offered, not started: $(shown)"
log_since "$e" | grep -qx 'transports: TCP off, straight to WSS CDN' ||
  e2e_fail "no TCP-off start: $(log_since "$e" | grep -E 'transports|restricted|WSS' | head -n 5)"
log_since "$e" | grep -qx 'WSS CDN: the last option' || e2e_fail "no CDN pick: $(log_since "$e" | grep 'WSS CDN')"
grep -qE "WSS CDN $QB_RIG_ECHO_NAME via .* \(edge\): up\$" < <(e2e_helper_log_since_start) ||
  e2e_fail "no lane up through the edge: $(grep 'WSS CDN' < <(e2e_helper_log_since_start) | tail -n 3)"
route=$(remembered)
[ "$route" = "restricted buc-1 - $edge_port cdnws" ] || e2e_fail "the remembered route: ${route:-none}"
log_since "$e" | grep -q "^restricted: remembered WSS CDN buc-1 port $edge_port" ||
  e2e_fail "no remembered line: $(log_since "$e" | grep 'remembered')"
disconnect
lab_tool_end
e2e_snapshot "$e2e_work/after"
e2e_same "$e2e_work/before" "$e2e_work/after" "after the session through the edge"
in_client nft delete table inet qbcdn || e2e_fail "the blocks were gone"

stop_edge
if [ "${edge_rc:-1}" != 0 ] || ! grep -q '^\[  PASSED  \] 1 test\.' "$e2e_work/edge.out"; then
  e2e_fail "the edge: $(tail -n 20 "$e2e_work/edge.out")"
fi
grep -m1 '^edge forwarded ' "$e2e_work/edge.out" | sed "s/^/$e2e_name: /"
e2e_finish
