#!/usr/bin/env bash
# scripts/demo's desktop step: the desktop lab's first start (lab_main.py:
# sign-in through the keyboard, connect, the tray's popover, disconnect,
# quit) in a lab that is already up, with its helper running. QB_RIG_RECORD
# names that lab; it stays up afterwards. Prints where the screenshots are.
#
#   QB_RIG_RECORD=FILE app_lab_demo.sh BUILD_DIR
set -uo pipefail
demo_record=${QB_RIG_RECORD:-}
[ -n "$demo_record" ] && [ -f "$demo_record" ] || {
  echo "usage: QB_RIG_RECORD=FILE $0 BUILD_DIR (a lab that is up)" >&2
  exit 2
}
# shellcheck source=app/tests/desktop_e2e/app_lab_lib.sh
. "$(cd "$(dirname "$0")" && pwd)/app_lab_lib.sh"
desktop_init app_desktop_demo "${1:-}"
# The given lab, not one of this script's own: nothing here takes it down.
export QB_RIG_RECORD=$demo_record
QB_RIG_DIR=$(e2e_lab_fact QB_RIG_DIR)
[ -n "$QB_RIG_DIR" ] || e2e_die "no lab at $demo_record"
desktop_home
desktop_phase main.first_start || e2e_fail "the first start failed"
desktop_no_password_left
e2e_say "screenshots in $desktop_shots"
e2e_finish
