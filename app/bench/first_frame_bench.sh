#!/bin/sh
# The desktop app's start beside the least Qt Widgets window, in the same
# run: process start to first painted frame and resident memory after 10 s
# idle, under Xvfb on a private session bus, with state, config and data
# folders of its own (nothing of the user's is read or written).
#
#   app/bench/first_frame_bench.sh BUILD_DIR [RUNS]
set -eu
build=$(cd "$1" && pwd)
runs=${2:-5}
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
[ ! -S /run/quillbarrow/helper.sock ] || echo "note: a helper service answers here; the app uses it" >&2
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
HOME=$home XDG_STATE_HOME=$home/state XDG_CONFIG_HOME=$home/config XDG_DATA_HOME=$home/data
export HOME XDG_STATE_HOME XDG_CONFIG_HOME XDG_DATA_HOME
# The system's roots as a desktop session finds them: a bundle named here
# (a build machine's shell may name one) would be read whole at the start.
unset SSL_CERT_FILE SSL_CERT_DIR
dbus-run-session --config-file="$root/qb_secret/tests/private_bus.conf" -- \
  "$root/app/tests/run_under_xvfb.sh" "$build/app/qb_app_first_frame_bench" --runs "$runs" --idle 10 \
  "quillbarrow-app=$build/app/quillbarrow-app" "qt-window=$build/app/qb_app_min_window"
