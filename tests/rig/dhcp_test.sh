#!/usr/bin/env bash
# The lab's plain DHCP server: busybox udhcpd behind a veth named vpn_vpn in
# the client host. udhcpc in the client host must get a lease with the
# tunnel's gateway and DNS, and the link must go away with "dhcp-down".
#
# Needs a lab (QB_RIG_DIR or QB_RIG_RECORD, see lab.sh).
set -euo pipefail

rig=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
lab=$rig/lab.sh
[ "$(id -u)" = 0 ] || {
  echo "dhcp_test: needs root; skipped"
  exit 77
}

fail() {
  echo "dhcp_test: FAIL: $*" >&2
  exit 1
}
trap '"$lab" dhcp-down >/dev/null 2>&1 || true' EXIT

"$lab" dhcp-up
lease=$("$lab" exec client timeout 20 busybox udhcpc -i vpn_vpn -f -q -n -t 10 -T 1 -A 1 \
  -s "$rig/udhcpc-hook.sh" 2>&1) || fail "no lease: $lease"
echo "$lease"
grep -q '^lease 198\.18\.0\.[0-9]*/16 router 198\.18\.0\.1 dns 198\.18\.0\.1$' <<<"$lease" ||
  fail "unexpected lease: $lease"
"$lab" exec client busybox ping -c 1 -W 2 198.18.0.1 >/dev/null || fail "no answer from 198.18.0.1"
# udhcpc and its script never touch the client's resolv.conf.
"$lab" exec client cat /etc/resolv.conf | grep -qx 'nameserver 127.0.0.1' ||
  fail "the client's resolv.conf changed"

"$lab" dhcp-down
if "$lab" exec client ip link show vpn_vpn >/dev/null 2>&1; then
  fail "vpn_vpn is still there after dhcp-down"
fi
trap - EXIT
echo "dhcp: ok"
