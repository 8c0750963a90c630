#!/bin/sh
# Runs a command on an Xvfb display of its own: Xvfb picks a free display
# number itself (-displayfd), so several runs can go side by side and the
# developer's own display is never used. Qt draws there with its xcb
# plugin. Skips (77) without Xvfb.
set -eu
command -v Xvfb >/dev/null 2>&1 || exit 77
dir=$(mktemp -d)
xvfb=
cleanup() {
  [ -z "$xvfb" ] || { kill "$xvfb" 2>/dev/null || true; wait "$xvfb" 2>/dev/null || true; }
  rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 143' TERM INT
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$dir/display" >"$dir/xvfb.log" 2>&1 &
xvfb=$!
i=0
until [ -s "$dir/display" ]; do
  i=$((i + 1))
  if [ $i -ge 100 ] || ! kill -0 "$xvfb" 2>/dev/null; then
    echo "Xvfb did not start:" >&2
    cat "$dir/xvfb.log" >&2
    exit 1
  fi
  sleep 0.1
done
DISPLAY=":$(head -n 1 "$dir/display")"
QT_QPA_PLATFORM=xcb
export DISPLAY QT_QPA_PLATFORM
unset WAYLAND_DISPLAY
"$@"
