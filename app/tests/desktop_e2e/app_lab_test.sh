#!/usr/bin/env bash
# The desktop app as a user meets it, in the lab (app_lab_lib.sh): the first
# start signs in at the account stand-in through the keyboard, connects and
# disconnects against the real helper; the client host is as before
# afterwards and no password is left in the user's files.
#
#   app_lab_test.sh BUILD_DIR [en|ro]
# The language (default en) is the session's system language in every
# phase (desktop_phase MODULE.PHASE "${desktop_lang[@]}"); the screenshots
# carry it in their names.
set -uo pipefail
# shellcheck source=app/tests/desktop_e2e/app_lab_lib.sh
. "$(cd "$(dirname "$0")" && pwd)/app_lab_lib.sh"
case ${2:-en} in
  en) desktop_run_name=app_desktop_lab desktop_lang=(LANG=en_US.UTF-8 QB_LAB_LANG_TAG=en) ;;
  ro) desktop_run_name=app_desktop_lab_ro desktop_lang=(LANG=ro_RO.UTF-8 QB_LAB_LANG_TAG=ro) ;;
  *)
    echo "usage: app_lab_test.sh BUILD_DIR [en|ro]" >&2
    exit 2
    ;;
esac
desktop_init "$desktop_run_name" "${1:-}"
e2e_lab_up
e2e_helper_start
desktop_home

e2e_snapshot "$e2e_work/before"
desktop_phase main.first_start "${desktop_lang[@]}" || e2e_fail "the first start failed"
# Nothing of the session left on the host: routes, rules, addresses, the
# rule set and the resolver file as before.
e2e_snapshot "$e2e_work/after"
e2e_same "$e2e_work/before" "$e2e_work/after" "after the desktop session"
desktop_no_password_left

# The restarts over the same home (lab_restart.py): the start-up settings
# turned on in the settings page, then the app started from its autostart
# entry and from the shipped desktop entry, each connecting by itself once.
# After each session that connected: the helper saw one connect and its
# stop, and the host is as before.
restart_phase() {
  local phase=$1 connects=$2 from i log= started
  from=$(stat -c %s "$e2e_helper_log")
  started=$(e2e_now)
  desktop_phase "restart.$phase" "${desktop_lang[@]}" QB_LAB_APP_DIR="$build/app" || e2e_fail "restart.$phase failed"
  e2e_say "restart.$phase took $(e2e_since "$started") s"
  if [ "$connects" = 1 ]; then
    for ((i = 0; i < 100; i++)); do
      log=$(tail -c "+$((from + 1))" "$e2e_helper_log")
      grep -qF "session stopped in" <<<"$log" && break
      sleep 0.1
    done
    [ "$(grep -c "connect requested:" <<<"$log")" = 1 ] ||
      e2e_fail "restart.$phase: the helper saw $(grep -c "connect requested:" <<<"$log") connects, not one"
    grep -qF "session stopped in" <<<"$log" || e2e_fail "restart.$phase: the helper did not stop the session"
    e2e_snapshot "$e2e_work/after-$phase"
    e2e_same "$e2e_work/before" "$e2e_work/after-$phase" "after restart.$phase"
  fi
  desktop_no_password_left
}
restart_phase settings_on 0
restart_phase autostart 1
restart_phase desktop_entry 1
e2e_say "screenshots in $desktop_shots"
e2e_finish
