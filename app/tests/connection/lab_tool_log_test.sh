#!/usr/bin/env bash
# lab_tool.sh's readers of the tool's log and output under pipefail, as the
# lab checks use them: a reader that stops at its first match (grep -q) on a
# long file still finds the line (the writer's SIGPIPE is no failure), a
# line that is not there is still missed, a '! ... | grep -q' check still
# fails on a line that is there, and a file that cannot be read still fails.
set -uo pipefail
# shellcheck source=app/tests/connection/lab_tool.sh
. "$(dirname "$0")/lab_tool.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

err=$work/lab.err
# Longer than a pipe's buffer many times over, the match on the first line.
for ((i = 0; i < 20000; i++)); do echo "log: connect plan: buc-1 ip port 992, manual line $i"; done >"$err"
for ((i = 0; i < 20; i++)); do
  log_since 0 | grep -q '^connect plan: buc-1 .*, manual ' || fail "run $i: the first line not found"
done
! log_since 0 | grep -q '^auto plan ' || fail "a line that is not in the log found"
! log_since 19999 | grep -q 'manual line 0$' || fail "a line before the mark found"
log_since 19999 | grep -qx 'connect plan: buc-1 ip port 992, manual line 19999' || fail "the last line not found"

err=$work/missing.err
if log_since 0 2>/dev/null | grep -q .; then fail "a missing log read as lines"; fi
log_since 0 2>/dev/null >/dev/null && fail "a missing log read without an error"

out=$work/lab.out
{
  echo "failed connect"
  for ((i = 0; i < 20000; i++)); do echo "latency buc-$i 12 ms"; done
} >"$out"
for ((i = 0; i < 20; i++)); do
  after 0 | grep -q '^failed connect$' || fail "run $i: the output's first line not found"
  wait_line 0 '^failed connect$' 1 || fail "run $i: the output's first line not waited for"
done
if ! after 0 | grep -q '^failed connect$'; then fail "a '!' check passed over a line that is there"; fi
! after 1 | grep -q '^failed connect$' || fail "a line before the output's mark found"
wait_line 1 '^failed connect$' 1 && fail "a line before the mark waited for"

[ "$failures" = 0 ] && echo "lab_tool log_since: ok"
exit $((failures > 0))
