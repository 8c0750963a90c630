#!/usr/bin/env bash
# The desktop app's connect time and memory, a benchmark (not a test), in
# one lab with one helper: the time from a click on the main screen's round
# power button to connected (lab_bench.py: the click's wall-clock time to
# the app log's "-> connected" stamp, and to the tray's green shield),
# beside `quillbarrow connect` as the same user (the lab's --lab-account
# verb; to its exit at connected, without the MTU test that would follow)
# and `qbctl connect` (to `qbctl wait connected`; a direct connect to the
# lab's server, no sign-in or race). Each path runs once unmeasured, then
# RUNS times (default 5); prints each run, the median and the spread (least
# and most) side by side. Then the app's resident memory (VmRSS), idle
# connected and idle disconnected, each after QB_LAB_BENCH_SETTLE seconds
# (default 10). The lab's internet host answers at 1.1.1.1 (below).
#
# Then, connected, the app's idle cost beside the least Qt window with a
# tray icon (app/bench/min_window.cpp) in the same desktop (lab_bench.py):
# QB_LAB_BENCH_IDLE_RUNS stretches (default 3) of QB_LAB_BENCH_IDLE
# seconds (default 60) with the main window shown and as many with it
# closed to the tray: CPU in per cent of a core, resident and anonymous
# memory, each as a ratio to the bare window of the same stretch. Last, the
# first frame and memory of a fresh start beside the bare window's
# (app/bench/first_frame_bench.sh, as many runs), outside the lab.
#
# The command-line paths go through lab.sh (qbctl twice, quillbarrow once):
# its own cost per call is printed beside them. The app is not running
# while they are timed.
#
#   app_bench.sh BUILD_DIR [RUNS]
# shellcheck disable=SC2317 # the run functions are called through bench_measure
set -uo pipefail
# shellcheck source=app/tests/desktop_e2e/app_lab_lib.sh
. "$(cd "$(dirname "$0")" && pwd)/app_lab_lib.sh"
desktop_init app_desktop_bench "${1:-}"
runs=${2:-5}
[[ $runs =~ ^[1-9][0-9]?$ ]] || e2e_die "RUNS is a count from 1 to 99"
[ -x "$build/cli/quillbarrow" ] || {
  echo "quillbarrow is not built in $build: skipped"
  exit 77
}
e2e_lab_up
# The public resolver the app probes before a connect answers in the field;
# in the lab nothing answers at 1.1.1.1 and the app waits out its probe
# (about 1.5 s) before every connect. The internet host answers there, as
# in the field, unless QB_LAB_BENCH_PUBLIC=0 (the lab as it is).
if [ "${QB_LAB_BENCH_PUBLIC:-1}" = 1 ]; then
  lab exec internet ip addr add 1.1.1.1/32 dev lo && lab exec server ip route add 1.1.1.1/32 via 198.51.100.2 ||
    e2e_die "cannot give the internet host 1.1.1.1"
fi
e2e_helper_start
desktop_home

# The milliseconds since T0 (a value of e2e_now).
bench_ms_since() { echo $((($(e2e_now) - $1) / 1000)); }

bench_disconnect() { qbu disconnect >/dev/null && qb wait disconnected 60 >/dev/null; }

bench_qbctl_run() {
  local t0 ms
  t0=$(e2e_now)
  qbu connect --entries "buc-1=$QB_RIG_SERVER_ADDR" >/dev/null || return 1
  qb wait connected 90 >/dev/null || return 1
  ms=$(bench_ms_since "$t0")
  bench_disconnect || return 1
  echo "$ms"
}

bench_cli_run() {
  local t0 ms
  t0=$(e2e_now)
  lab quillbarrow --user "$e2e_uid" --lab-account connect --no-mtu-test >/dev/null 2>&1 || return 1
  ms=$(bench_ms_since "$t0")
  bench_disconnect || return 1
  echo "$ms"
}

bench_wrapper_run() {
  local t0
  t0=$(e2e_now)
  in_client true || return 1
  bench_ms_since "$t0"
}

# bench_measure NAME FN: FN once unmeasured, then RUNS times; the times in
# the array NAME.
bench_measure() {
  local -n times=$1
  local fn=$2 ms i
  times=()
  $fn >/dev/null || e2e_die "$1: the unmeasured first run failed"
  for ((i = 1; i <= runs; i++)); do
    ms=$($fn) || e2e_die "$1: run $i failed"
    times+=("$ms")
    e2e_say "$1 run $i: $ms ms"
  done
}

# "median least most" of the numbers given (an even count's median: the
# mean of the middle two).
bench_stats() {
  [ $# -gt 0 ] || {
    echo "- - -"
    return
  }
  printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END {
    printf "%d %d %d\n", (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2, v[1], v[NR] }'
}

bench_row() {
  local med least most
  read -r med least most < <(bench_stats "${@:2}")
  printf '  %-46s %6s  %s - %s\n' "$1" "$med" "$least" "$most"
}

# bench_frow LABEL DIGITS VALUE...: bench_row for fractions.
bench_frow() {
  local label=$1 digits=$2
  shift 2
  [ $# -gt 0 ] || {
    printf '  %-46s %6s\n' "$label" -
    return
  }
  printf '%s\n' "$@" | sort -g | awk -v l="$label" -v d="$digits" '{ v[NR] = $1 } END {
    m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    printf "  %-46s %6.*f  %.*f - %.*f\n", l, d, m, d, v[1], d, v[NR] }'
}

# bench_ratios A B: A[i] / B[i] of two lists of equal length, one a line.
bench_ratios() {
  paste -d ' ' <(printf '%s\n' $1) <(printf '%s\n' $2) | awk '$2 > 0 { printf "%.3f\n", $1 / $2 }'
}

qbctl=() cli=() wrapper=()
bench_measure qbctl bench_qbctl_run
bench_measure cli bench_cli_run
bench_measure wrapper bench_wrapper_run

desktop_phase bench.connect QB_LAB_BENCH_RUNS="$runs" ${QB_LAB_BENCH_SETTLE:+QB_LAB_BENCH_SETTLE="$QB_LAB_BENCH_SETTLE"} \
  ${QB_LAB_BENCH_IDLE:+QB_LAB_BENCH_IDLE="$QB_LAB_BENCH_IDLE"} \
  ${QB_LAB_BENCH_IDLE_RUNS:+QB_LAB_BENCH_IDLE_RUNS="$QB_LAB_BENCH_IDLE_RUNS"} ||
  e2e_fail "the app's benchmark phase failed"
# The driver's figures, "bench: NAME VALUE" lines of its log.
bench_figures() { sed -n "s/^bench: $1 //p" "$e2e_work/connect.log"; }
mapfile -t app_log < <(bench_figures app-log-ms)
mapfile -t app_tray < <(bench_figures app-tray-ms)
mapfile -t app_start < <(bench_figures app-start-ms)
rss_on=$(bench_figures rss-connected-kb)
rss_off=$(bench_figures rss-disconnected-kb)
declare -A idle
for what in shown hidden; do
  for who in app floor; do
    for figure in cpu-pct rss-kb anon-kb; do
      idle[$what-$who-$figure]=$(bench_figures "idle-$what-$who-$figure" | tr '\n' ' ')
    done
  done
done
[ "${#app_log[@]}" = "$runs" ] || e2e_fail "the app's phase gave ${#app_log[@]} of $runs connect times"

echo "connect time over $runs runs each (ms): median  least - most;" \
  "1.1.1.1 $([ "${QB_LAB_BENCH_PUBLIC:-1}" = 1 ] && echo answers || echo "does not answer")"
bench_row "app: power button to the log's connected line" "${app_log[@]}"
bench_row "  of it: to the log's connecting line" "${app_start[@]}"
bench_row "app: power button to the tray's green shield" "${app_tray[@]}"
bench_row "quillbarrow connect (to its exit at connected)" "${cli[@]}"
bench_row "qbctl connect (to qbctl wait connected)" "${qbctl[@]}"
bench_row "(lab.sh's own cost per call)" "${wrapper[@]}"
echo "the app's resident memory (VmRSS, after ${QB_LAB_BENCH_SETTLE:-10} s idle): connected ${rss_on:-?} kB," \
  "disconnected ${rss_off:-?} kB"
if [ -z "$rss_on" ] || [ -z "$rss_off" ]; then e2e_fail "the app's resident memory was not read"; fi
idle_runs=$(wc -w <<<"${idle[shown-app-cpu-pct]}")
if [ "$idle_runs" -gt 0 ]; then
  echo "connected and idle, $idle_runs stretches of ${QB_LAB_BENCH_IDLE:-60} s each beside the bare window with a" \
    "tray icon: median  least - most"
  for what in shown hidden; do
    # shellcheck disable=SC2086,SC2046 # the lists split into their values
    {
      bench_frow "app, window $what: CPU % of a core" 3 ${idle[$what-app-cpu-pct]}
      bench_frow "bare window, $what: CPU % of a core" 3 ${idle[$what-floor-cpu-pct]}
      bench_frow "app, window $what: resident MiB" 1 $(printf '%s\n' ${idle[$what-app-rss-kb]} | awk '{ print $1 / 1024 }')
      bench_frow "bare window, $what: resident MiB" 1 $(printf '%s\n' ${idle[$what-floor-rss-kb]} | awk '{ print $1 / 1024 }')
      bench_frow "  ratio" 2 $(bench_ratios "${idle[$what-app-rss-kb]}" "${idle[$what-floor-rss-kb]}")
      bench_frow "app, window $what: anonymous MiB" 1 $(printf '%s\n' ${idle[$what-app-anon-kb]} | awk '{ print $1 / 1024 }')
      bench_frow "bare window, $what: anonymous MiB" 1 $(printf '%s\n' ${idle[$what-floor-anon-kb]} | awk '{ print $1 / 1024 }')
      bench_frow "  ratio" 2 $(bench_ratios "${idle[$what-app-anon-kb]}" "${idle[$what-floor-anon-kb]}")
    }
  done
fi
# The first frame of a fresh start (the login page) beside the bare window.
if [ -x "$build/app/qb_app_first_frame_bench" ] && [ -x "$build/app/qb_app_min_window" ]; then
  echo "a fresh start, $idle_runs runs (app/bench/first_frame_bench.sh):"
  "$e2e_checkout/app/bench/first_frame_bench.sh" "$build" "$((idle_runs > 0 ? idle_runs : runs))" 2>&1 |
    sed -n '/^median/,$p' | sed 's/^/  /' || e2e_fail "the first-frame benchmark failed"
else
  echo "(qb_app_first_frame_bench is not built: no first frame)"
fi
e2e_finish
