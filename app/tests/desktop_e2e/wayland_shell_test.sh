#!/bin/sh
# The desktop shell under Wayland: weston's headless compositor on a
# private session bus (dbus-run-session), the toolkit's Wayland platform,
# no X display. Skips (77) without weston, the toolkit's Wayland plugin or
# python3-dbusmock.
set -eu
stand=$1
app=$2
command -v weston >/dev/null 2>&1 || exit 77
ls /usr/lib/*/qt6/plugins/platforms/libqwayland-generic.so >/dev/null 2>&1 || exit 77
/usr/bin/python3 -c 'import dbus, dbusmock' 2>/dev/null || exit 77
dir=$(mktemp -d)
chmod 700 "$dir"
trap 'rm -rf "$dir"' EXIT
here=$(dirname "$0")
unset DISPLAY
XDG_RUNTIME_DIR="$dir" /usr/bin/python3 "$here/wayland_shell_test.py" "$stand" "$app" "$dir"
