#!/usr/bin/env bash
# Runs the README's main-job command (scripts/demo) on this build folder, as
# root, with a lab of its own, and checks that every step was reached and the
# lab is gone afterwards. While quillbarrow-helper is not built in the tree
# the steps up to the helper are checked and the test reports itself skipped.
#
#   demo_test.sh BUILD_DIR
set -uo pipefail

[ "$(id -u)" = 0 ] || {
  echo "needs root: skipped"
  exit 77
}
build=$1
checkout=$(cd "$(dirname "$0")/../.." && pwd)
out=$(mktemp "${TMPDIR:-/tmp}/qb-demo-test.XXXXXX")
trap 'rm -f "$out"' EXIT

QB_DEMO_BUILD=$build "$checkout/scripts/demo" >"$out" 2>&1
rc=$?
cat "$out"

failures=0
expect() {
  grep -qF -- "$1" "$out" || {
    echo "FAIL: the demo did not print: $1" >&2
    failures=$((failures + 1))
  }
}
expect "Bringing up the lab"
expect "the lab runs in"
expect "Taking the lab down"
expect "the lab's hosts, links and files are gone"
# The capabilities the helper announces with the lab's client directory: the
# tuning knobs always; "serverNameVerify" since the lab's client carries the
# server-name marker; none of the features whose markers it lacks (transport
# selection, size negotiation, the SNI tiers). The fixed transport and feature
# entries come as one group, and the Automatic plan entries only together.
announced() { grep -qxF -- "   - $1" "$out"; }
expect_capabilities() {
  local cap
  expect "What the helper and the lab's VPN client can do"
  for cap in maxConnections halfConnection udpAcceleration additionalConnectionIntervalSec \
    connectionDisconnectSpanSec compression mtu qos endpoints setMtu restricted transport.rudp.udp \
    transport.rudp.dns transport.rudp.icmp transport.cdnws serverNameVerify autoEvidenceDigests autoPlanV1; do
    announced "$cap" || {
      echo "FAIL: the capabilities lack $cap" >&2
      failures=$((failures + 1))
    }
  done
  for cap in transportSelect negotiatedSizes tls.noSni; do
    ! announced "$cap" || {
      echo "FAIL: the capabilities name $cap, which the lab's client cannot do" >&2
      failures=$((failures + 1))
    }
  done
  grep -F '{"autoCapsV1":' "$out" | grep -qF '"planExecutor":"host"' || {
    echo "FAIL: the capabilities lack the host's plan capabilities" >&2
    failures=$((failures + 1))
  }
}

run_dir=$(sed -n 's/^ *the lab runs in //p' "$out" | head -n 1)
if [ -n "$run_dir" ] && [ -e "$run_dir" ]; then
  echo "FAIL: the lab's run directory $run_dir is still there" >&2
  failures=$((failures + 1))
fi

case $rc in
  0)
    expect "the helper listens on /run/quillbarrow/helper.sock"
    expect "connect accepted"
    expect_capabilities
    expect "Pinging through the tunnel"
    expect "disconnect done"
    if [ -x "$build/cli/quillbarrow" ]; then
      expect "Signing in to the lab's account service with quillbarrow"
      expect "   Logged in as rigtest."
      expect "   Connected to Romania "
      expect "   Status:     Protected (connected)"
      expect "   Disconnected."
    fi
    expect "the helper exited with code 0"
    expect "Every step worked."
    ;;
  77)
    expect "quillbarrow-helper is not built in this tree"
    [ "$failures" -eq 0 ] && {
      echo "the steps up to the helper worked; the helper is not built: skipped"
      exit 77
    }
    ;;
  *)
    echo "FAIL: the demo exited with code $rc" >&2
    failures=$((failures + 1))
    ;;
esac
[ "$failures" -eq 0 ]
