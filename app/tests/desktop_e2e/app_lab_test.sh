#!/usr/bin/env bash
# The desktop app as a user meets it, in the lab (app_lab_lib.sh): the first
# start signs in at the account stand-in through the keyboard, connects and
# disconnects against the real helper; the client host is as before
# afterwards and no password is left in the user's files.
#
#   app_lab_test.sh BUILD_DIR
set -uo pipefail
# shellcheck source=app/tests/desktop_e2e/app_lab_lib.sh
. "$(cd "$(dirname "$0")" && pwd)/app_lab_lib.sh"
desktop_init app_desktop_lab "${1:-}"
e2e_lab_up
e2e_helper_start
desktop_home

e2e_snapshot "$e2e_work/before"
desktop_phase main.first_start || e2e_fail "the first start failed"
# Nothing of the session left on the host: routes, rules, addresses, the
# rule set and the resolver file as before.
e2e_snapshot "$e2e_work/after"
e2e_same "$e2e_work/before" "$e2e_work/after" "after the desktop session"
desktop_no_password_left
e2e_say "screenshots in $desktop_shots"
e2e_finish
