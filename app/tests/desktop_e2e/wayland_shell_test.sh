#!/bin/sh
# The desktop shell under Wayland: weston's headless compositor on a
# private session bus (dbus-run-session), the toolkit's Wayland platform,
# no X display for the app; then sway and weston, each on its X11 backend
# in a window of the Xvfb display run_under_xvfb.sh gave, for a seat the
# clicks reach. Skips (77) without weston, the toolkit's Wayland plugin or
# python3-dbusmock; without xdotool or an X display the parts with a seat
# are left out, without sway the part under sway (and said so).
set -eu
stand=$1
app=$2
for tool in weston weston-flower setpriv; do
  command -v "$tool" >/dev/null 2>&1 || exit 77
done
QB_SEAT_X_DISPLAY=${DISPLAY:-}
for tool in xdotool weston-eventdemo; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "wayland shell: no $tool: the parts with a seat are left out"
    QB_SEAT_X_DISPLAY=
  fi
done
QB_SEAT_SWAY=1
for tool in sway swaymsg; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "wayland shell: no $tool: the part under sway is left out"
    QB_SEAT_SWAY=
  fi
done
ls /usr/lib/*/qt6/plugins/platforms/libqwayland-generic.so >/dev/null 2>&1 || exit 77
/usr/bin/python3 -c 'import dbus, dbusmock' 2>/dev/null || exit 77
dir=$(mktemp -d)
chmod 700 "$dir"
trap 'rm -rf "$dir"' EXIT
here=$(dirname "$0")
export QB_SEAT_X_DISPLAY QB_SEAT_SWAY
unset DISPLAY
XDG_RUNTIME_DIR="$dir" /usr/bin/python3 "$here/wayland_shell_test.py" "$stand" "$app" "$dir"
