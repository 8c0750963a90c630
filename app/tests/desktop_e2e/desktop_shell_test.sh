#!/bin/sh
# The desktop shell on a desktop of its own: run under run_under_xvfb.sh on
# a private session bus (dbus-run-session); starts openbox with a bottom
# margin (a work area smaller than the screen, as a bottom panel leaves)
# and hands over to the Python driver. Skips (77) without openbox, xdotool
# or python3-dbusmock.
set -eu
stand=$1
watch=$2
for tool in openbox xdotool xprop xwininfo xmessage xfce4-panel; do
  command -v "$tool" >/dev/null 2>&1 || exit 77
done
/usr/bin/python3 -c 'import dbus, dbusmock' 2>/dev/null || exit 77
dir=$(mktemp -d)
wm=
cleanup() {
  [ -z "$wm" ] || { kill "$wm" 2>/dev/null || true; wait "$wm" 2>/dev/null || true; }
  rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 143' TERM INT
cat >"$dir/rc.xml" <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<openbox_config xmlns="http://openbox.org/3.4/rc">
  <margins><top>0</top><bottom>40</bottom><left>0</left><right>0</right></margins>
  <focus><focusNew>yes</focusNew></focus>
</openbox_config>
XML
openbox --config-file "$dir/rc.xml" >"$dir/openbox.log" 2>&1 &
wm=$!
here=$(dirname "$0")
/usr/bin/python3 "$here/desktop_shell_test.py" "$stand" "$watch" "$dir"
