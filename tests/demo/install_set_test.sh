#!/usr/bin/env bash
# scripts/check-install-set on this build folder: the demo's target makes
# everything the install copies; the five programs without the drawn icons do
# not, and the check names what is left out; a name that is no target is bad use.
#
#   install_set_test.sh BUILD_DIR
set -uo pipefail
build=$1
check="$(cd "$(dirname "$0")/../.." && pwd)/scripts/check-install-set"
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

out=$("$check" "$build" qb_shipped 2>&1) || fail "qb_shipped does not cover the install: $out"

out=$("$check" "$build" qbctl qbctl-servers quillbarrow quillbarrow-app 2>&1)
rc=$?
[ "$rc" = 1 ] || fail "the programs without the icons passed (exit $rc): $out"
grep -qF "app/icons/" <<<"$out" || fail "the check did not name the icons: $out"

out=$("$check" "$build" no-such-target 2>&1)
rc=$?
[ "$rc" = 2 ] || fail "an unknown target gave exit $rc, not 2: $out"

[ "$failures" = 0 ] && echo "install set: ok"
exit $((failures > 0))
