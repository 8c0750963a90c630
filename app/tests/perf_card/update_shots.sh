#!/bin/sh
# Makes the performance card's reference pictures anew from the build in
# BUILD_DIR (e.g. build/dev), under Xvfb: run it after a change that alters
# the card on purpose, look at every picture in BUILD_DIR/app/shots/, and
# commit the references in app/tests/perf_card/shots/ with the change.
set -eu
build=${1:?usage: update_shots.sh BUILD_DIR}
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$build/app/shots"
QB_APP_SHOTS="$build/app/shots" QB_PERF_SHOT_REFS="$here/shots" QB_PERF_SHOTS_UPDATE=1 \
  "$here/../run_under_xvfb.sh" "$build/app/qb_app_perf_card_tests" --gtest_filter=PerfCardShots.* --gtest_brief=1
