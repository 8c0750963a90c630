#!/usr/bin/env bash
# The package's postrm with the real nft, in a network and mount namespace of
# its own: removing and purging delete a held kill switch's tables (and only
# those), an upgrade keeps them. /var/lib, /run and /etc/default are private
# empty folders there, so the machine's own files are never touched.
set -euo pipefail

[ "$(id -u)" = 0 ] || {
  echo "needs root: skipped"
  exit 77
}
command -v nft >/dev/null || {
  echo "nft missing: skipped"
  exit 77
}

src=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/qb-lift-test.XXXXXX")
trap 'rm -rf "$work"' EXIT

# Stand-ins for the service manager's tools: no unit of this machine changes.
mkdir -p "$work/fakebin"
for tool in systemctl deb-systemd-helper deb-systemd-invoke; do
  printf '#!/bin/sh\nexit 0\n' >"$work/fakebin/$tool"
  chmod 755 "$work/fakebin/$tool"
done

cat >"$work/inside.sh" <<'INSIDE'
set -eu
src=$1
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
for d in /var/lib /run /etc/default; do mount -t tmpfs -o mode=755 none "$d"; done

hold() {
  nft -f - <<NFT
table inet quillbarrow {
  chain output { type filter hook output priority 0; policy drop; oif "lo" accept; }
}
table inet quillbarrow_guard {
  chain input { type filter hook input priority 0; tcp dport 9930 drop; }
}
table inet other {
  chain c { type filter hook input priority 0; }
}
NFT
  mkdir -p /var/lib/quillbarrow /run/quillbarrow
  echo '{"enabled":true}' >/var/lib/quillbarrow/killswitch-intent.json
  : >/run/quillbarrow/helper.sock
}
tables() { nft list tables | sort | tr '\n' ' '; }
has() { nft list table inet "$1" >/dev/null 2>&1; }

# case: script arguments | block after | state after
for c in "upgrade 6.2.3|held|kept" "failed-upgrade 6.2.3|held|kept" "remove|lifted|kept" "purge|lifted|gone"; do
  args=${c%%|*}; rest=${c#*|}; block=${rest%%|*}; state=${rest#*|}
  nft flush ruleset
  hold
  # shellcheck disable=SC2086
  sh "$src/debian/postrm" $args || fail "postrm $args exited $?"
  if [ "$block" = held ]; then
    has quillbarrow && has quillbarrow_guard || fail "postrm $args lifted the block: $(tables)"
  else
    has quillbarrow && fail "postrm $args left table inet quillbarrow"
    has quillbarrow_guard && fail "postrm $args left table inet quillbarrow_guard"
  fi
  has other || fail "postrm $args deleted another program's table"
  if [ "$state" = kept ]; then
    [ -f /var/lib/quillbarrow/killswitch-intent.json ] || fail "postrm $args removed the state"
  else
    [ ! -e /var/lib/quillbarrow ] && [ ! -e /run/quillbarrow ] || fail "postrm $args left the state"
  fi
done

# Nothing held: purging still succeeds.
nft flush ruleset
sh "$src/debian/postrm" purge || fail "postrm purge without a block exited $?"
[ "$failures" -eq 0 ]
INSIDE

PATH="$work/fakebin:$PATH" unshare --net --mount --propagation private sh "$work/inside.sh" "$src"
echo "postrm lifts the kill switch on remove and purge, keeps it on upgrade"
