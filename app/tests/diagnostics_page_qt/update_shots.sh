#!/bin/sh
# Makes the diagnostics page's reference pictures anew from the build in
# BUILD_DIR (e.g. build/dev), under Xvfb: run it after a change that alters
# the page on purpose, look at every picture in BUILD_DIR/app/shots/, and
# commit the references in app/tests/diagnostics_page_qt/shots/ with it.
set -eu
build=${1:?usage: update_shots.sh BUILD_DIR}
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$build/app/shots"
QB_APP_SHOTS="$build/app/shots" QB_DIAG_SHOT_REFS="$here/shots" QB_DIAG_SHOTS_UPDATE=1 \
  "$here/../run_under_xvfb.sh" "$build/app/qb_app_diag_page_qt_tests" --gtest_filter=DiagShots.* --gtest_brief=1
