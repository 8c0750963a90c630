#!/usr/bin/env bash
# scripts/build-jobs: the compile count that scripts/test, scripts/demo and CI
# use is the processors, cut to what the free memory holds, never zero unless
# the caller asks to hear that none fits; the
# caller's QB_BUILD_JOBS wins; bad figures are refused, not passed to ninja.
set -uo pipefail
jobs="$(cd "$(dirname "$0")/../.." && pwd)/scripts/build-jobs"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
meminfo() { # available_kb free_kb (either may be "-": left out)
  {
    echo "MemTotal:       24000000 kB"
    [ "$1" = - ] || echo "MemAvailable:   $1 kB"
    [ "$2" = - ] || echo "MemFree:        $2 kB"
  } >"$work/meminfo"
}

# cpus  available_kb  free_kb  mb_per_job  reserve_mb  expected
while read -r cpus avail free per reserve expected what; do
  meminfo "$avail" "$free"
  args=()
  [ "$per" = - ] || args=("$per")
  env=()
  [ "$reserve" = - ] || env=(QB_JOBS_RESERVE_MB="$reserve")
  got=$(env "${env[@]}" QB_JOBS_CPUS="$cpus" QB_JOBS_MEMINFO="$work/meminfo" "$jobs" "${args[@]}" 2>&1)
  [ "$got" = "$expected" ] || fail "$what: $cpus processors, $avail kB available: got \"$got\", want $expected"
done <<'CASES'
2  3400000  200000   -    -     2   a 2-core 4 GB machine: both cores
4  3400000  200000   -    -     2   a 4-core 4 GB machine: two, not four
15 22000000 1000000  -    -     13  a 15-core 24 GB machine: memory caps it below the cores
15 40000000 1000000  -    -     15  memory to spare: one per processor
2  900000   100000   -    -     1   less than one job's memory: still one, not zero
8  -        3300000  -    -     2   no MemAvailable: MemFree counts
8  -        -        -    -     8   no memory figures at all: the processors
4  8200000  100000   4000 -     2   a larger figure per job
2  3400000  200000   -    2048  1   a 2-core 4 GB machine with the tests beside: one
15 22000000 1000000  -    2048  12  a 15-core 24 GB machine with the tests beside
4  8200000  100000   -    0     4   nothing held back
2  1500000  100000   -    2048  1   more held back than there is: still one, not zero or less
8  -        -        -    2048  8   no memory figures at all: the processors, whatever is held back
CASES

# A caller that has another way hears that not one job fits beside the
# tests (QB_JOBS_AT_LEAST=0); where one fits, the count is as without it.
while read -r avail expected what; do
  meminfo "$avail" 100000
  got=$(QB_JOBS_AT_LEAST=0 QB_JOBS_RESERVE_MB=2048 QB_JOBS_CPUS=2 QB_JOBS_MEMINFO="$work/meminfo" "$jobs" 2>&1)
  [ "$got" = "$expected" ] || fail "$what: got \"$got\", want $expected"
done <<'CASES'
3400000  0  a 2-core 4 GB machine: no job fits beside the tests
1500000  0  more held back than there is: none
5800000  2  a 2-core 6 GB machine: both cores beside the tests
CASES

# The caller's count wins over both figures.
meminfo 900000 100000
got=$(QB_BUILD_JOBS=6 QB_JOBS_CPUS=2 QB_JOBS_MEMINFO=$work/meminfo "$jobs")
[ "$got" = 6 ] || fail "QB_BUILD_JOBS=6 gave \"$got\""

# Bad figures: exit 2 and nothing on standard output for ninja to take.
while read -r env arg what; do
  [ "$arg" != - ] || arg=
  out=$(env "$env" QB_JOBS_MEMINFO="$work/meminfo" "$jobs" $arg 2>/dev/null)
  rc=$?
  [ "$rc" = 2 ] && [ -z "$out" ] || fail "$what: exit $rc, output \"$out\""
done <<'CASES'
QB_BUILD_JOBS=0   -    QB_BUILD_JOBS=0
QB_BUILD_JOBS=4x  -    QB_BUILD_JOBS=4x
QB_JOBS_CPUS=-1   -    a negative processor count
QB_JOBS_CPUS=2    0    zero MB per job
QB_JOBS_CPUS=2    1.5  a fractional MB per job
QB_JOBS_RESERVE_MB=-5  -  a negative memory reserve
QB_JOBS_RESERVE_MB=2G  -  a memory reserve with a unit
QB_JOBS_AT_LEAST=2  -  a least count other than 0 or 1
CASES

[ "$failures" = 0 ] && echo "build jobs: ok"
exit $((failures > 0))
