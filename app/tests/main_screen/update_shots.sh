#!/bin/sh
# Makes the main screen's reference pictures anew from the build in BUILD_DIR
# (e.g. build/dev), under Xvfb: run it after a change that alters the screen
# on purpose, look at every picture in BUILD_DIR/app/shots/, and commit the
# references in app/tests/main_screen/shots/ with the change.
set -eu
build=${1:?usage: update_shots.sh BUILD_DIR}
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$build/app/shots"
QB_APP_SHOTS="$build/app/shots" QB_MAIN_SHOT_REFS="$here/shots" QB_MAIN_SHOTS_UPDATE=1 \
  "$here/../run_under_xvfb.sh" "$build/app/qb_app_main_screen_tests" --gtest_filter=MainShots.* --gtest_brief=1
