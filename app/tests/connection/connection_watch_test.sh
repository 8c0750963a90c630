#!/usr/bin/env bash
# The desktop app's connection controller in the lab, as the lab's ordinary
# user in the client host (qb-connection-watch: the controller on the engine
# the app would choose, printing its view states): a session that qbctl
# started shows as connected at once, without any connect of the
# controller's own, and stopping the helper shows one error status.
#
#   connection_watch_test.sh BUILD_DIR
set -uo pipefail
# shellcheck source=tests/e2e/lib.sh
. "$(dirname "$0")/../../../tests/e2e/lib.sh"
e2e_init app_connection_watch "${1:-}"
watch=$build/app/connection/qb-connection-watch
if [ ! -x "$watch" ]; then
  echo "qb-connection-watch is not built in $build: skipped"
  exit 77
fi
e2e_lab_up
e2e_helper_start

qbu connect --entries "buc-1=$QB_RIG_SERVER_ADDR" >/dev/null || e2e_die "qbctl connect was refused"
qb wait connected $((90 * e2e_scale)) >/dev/null || e2e_die "no connected state: $(qb status)"
connects_before=$(grep -c 'connect requested: ' < <(e2e_helper_log_since_start) || true)
[ "$connects_before" -ge 1 ] || e2e_say "(the helper log names no connect request; the count below compares nothing)"

out=$e2e_work/watch.out
err=$e2e_work/watch.err
# Long enough for the helper's stop; the watcher ends by itself.
length=$((45 * e2e_scale))
lab exec client /usr/bin/setpriv "--reuid=$e2e_uid" "--regid=$e2e_uid" --clear-groups -- \
  "$watch" "$length" >"$out" 2>"$err" &
watcher=$!

# wait_line REGEX SECONDS: until a line of the watcher's output matches.
wait_line() {
  local i
  for ((i = 0; i < $2 * 10; i++)); do
    grep -qE -- "$1" "$out" && return 0
    sleep 0.1
  done
  return 1
}

wait_line '^vpn connected' $((20 * e2e_scale)) || e2e_fail "the controller did not show the session: $(cat "$out" "$err")"
mapfile -t first <"$out"
[ "${first[0]:-}" = "engine helper" ] || e2e_fail "the controller did not choose the helper engine: ${first[*]}"
# Its first state is the one it builds with; the next is the helper's.
[ "${first[1]:-}" = "vpn disconnected" ] || e2e_fail "first state: ${first[1]:-none}"
[[ "${first[2]:-}" =~ ^vpn\ connected ]] || e2e_fail "second state: ${first[2]:-none}"

lab helper-stop >/dev/null 2>>"$e2e_work/lab.log" || e2e_fail "the helper did not stop: $(tail -n 3 "$e2e_work/lab.log")"
wait_line '^vpn error' $((30 * e2e_scale)) || e2e_fail "no error status after the helper stopped: $(cat "$out")"
# A second error would follow within the controller's settle time (5 s);
# watched for twice that, not for the rest of the window (minutes on a slow
# machine). SIGTERM ends the watcher as its window would.
sleep 10
pkill -TERM -u "$e2e_uid" -f "qb-connection-watch $length\$" || true
wait "$watcher" || e2e_fail "qb-connection-watch failed: $(cat "$err")"

errors=$(grep -c '^vpn error' "$out" || true)
[ "$errors" = 1 ] || e2e_fail "$errors error states shown, not one: $(cat "$out")"
grep -qx 'vpn error (engine_missing)' "$out" || e2e_fail "the error is not engine_missing: $(cat "$out")"
# The helper saw no connect besides qbctl's.
connects_after=$(grep -c 'connect requested: ' < <(e2e_helper_log_since_start) || true)
[ "$connects_after" = "$connects_before" ] || e2e_fail "a connect reached the helper from the controller"
e2e_say "watcher: $(tr '\n' ';' <"$out")"
e2e_finish
