#!/usr/bin/env bash
# The desktop app meeting bad input in the lab (app_lab_lib.sh), one desktop
# session each: a preferences file that is not JSON, the account service
# down, the helper stopped, no tray watcher on the bus and no Secret Service.
# The app starts each time, tells the user what is wrong, quits with 0 and
# leaves no password in a file of the home or in its log.
#
#   app_lab_faults_test.sh BUILD_DIR
set -uo pipefail
# shellcheck source=app/tests/desktop_e2e/app_lab_lib.sh
. "$(cd "$(dirname "$0")" && pwd)/app_lab_lib.sh"
desktop_init app_desktop_lab_faults "${1:-}"
e2e_lab_up
e2e_helper_start
desktop_home

# One phase: its session, then no password in a file of the home. The time
# it took is shown.
faults_phase() {
  local t0
  t0=$(e2e_now)
  desktop_phase "$@" || e2e_fail "${1#faults.}: a check failed"
  desktop_no_password_left
  e2e_say "${1#faults.} took $(e2e_since "$t0") s"
}

# The sign-ins the account stand-in accepted so far.
faults_logins_accepted() {
  grep -c '"path":"/api_login.php".*"passwordOk":true.*"status":200' "$QB_RIG_DIR/account/requests.jsonl" 2>/dev/null
}

# The first start on a damaged preferences file (the phase writes it as the
# user), then a sign-in; the home stays signed in for the next phase.
faults_phase faults.bad_prefs

# The helper stopped: the signed-in home starts on the engine that tells
# that no helper answers. Nothing later needs the helper again. The account
# service is down too when the app starts, and back once the app's account
# check at the start has met it down: the app checks again by itself.
lab helper-stop >/dev/null 2>>"$e2e_work/lab.log" || e2e_fail "the helper did not stop cleanly"
faults_app_log=$desktop_home/.local/state/quillbarrow/app.log
faults_checks_before=$(in_client grep -c "^.* account check: " "$faults_app_log" 2>/dev/null)
lab account-stop 2>>"$e2e_work/lab.log" || e2e_die "lab.sh account-stop failed"
(
  for _ in $(seq 1 600); do
    [ "$(in_client grep -c "^.* account check: " "$faults_app_log" 2>/dev/null)" -gt "${faults_checks_before:-0}" ] &&
      break
    sleep 0.2
  done
  lab account-start >/dev/null 2>>"$e2e_work/lab.log"
) &
faults_account_back_pid=$!
faults_phase faults.helper_stopped
wait "$faults_account_back_pid"
lab account-start >/dev/null 2>>"$e2e_work/lab.log" || e2e_fail "the account stand-in did not start again"

# The account service down at the first sign-in of a new home; it is started
# again whatever happens (the exit's own status kept for the clean-up).
# shellcheck disable=SC2317 # run by the trap
faults_account_back() {
  local rc=$?
  lab account-start >/dev/null 2>&1
  (exit "$rc")
  e2e_cleanup
}
lab account-stop 2>>"$e2e_work/lab.log" || e2e_die "lab.sh account-stop failed"
trap faults_account_back EXIT
desktop_home
faults_phase faults.account_down
lab account-start 2>>"$e2e_work/lab.log" || e2e_fail "the account stand-in did not start again"
trap e2e_cleanup EXIT

# No tray watcher: a window only, and closing it quits.
desktop_home
faults_phase faults.no_watcher

# No Secret Service on the session bus: the login cannot be stored (nor the
# proxy password read). Whether the sign-in reached the service is shown.
desktop_home
logins=$(faults_logins_accepted)
faults_phase faults.no_keyring QB_LAB_KEYRING=none
e2e_say "no_keyring: the account service accepted $(($(faults_logins_accepted) - logins)) sign-in(s) meanwhile"

e2e_say "screenshots in $desktop_shots"
e2e_finish
