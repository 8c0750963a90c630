#!/bin/sh
# Runs the theme's portal test under Xvfb on a private session bus with a
# stand-in of the desktop portal (python3-dbusmock); the sample page's two
# looks are saved as PNG files in the given folder. Skips (77) without the
# tools.
set -eu
test_bin=$1
shots=${2:-}
here=$(cd "$(dirname "$0")" && pwd)
command -v dbus-run-session >/dev/null 2>&1 || exit 77
command -v Xvfb >/dev/null 2>&1 || exit 77
/usr/bin/python3 -c 'import dbusmock' 2>/dev/null || exit 77
[ -z "$shots" ] || mkdir -p "$shots"
export QB_THEME_SHOTS="$shots"
exec dbus-run-session -- sh -c '
  /usr/bin/python3 -m dbusmock --session org.freedesktop.portal.Desktop /org/freedesktop/portal/desktop \
      org.freedesktop.portal.Settings >/dev/null 2>&1 &
  mock=$!
  trap "kill $mock 2>/dev/null" EXIT
  i=0
  until gdbus introspect --session -d org.freedesktop.portal.Desktop -o /org/freedesktop/portal/desktop >/dev/null 2>&1; do
    i=$((i + 1)); [ $i -lt 100 ] || { echo "portal stand-in did not start" >&2; exit 1; }
    sleep 0.1
  done
  "$1" "$0" --gtest_brief=1
' "$test_bin" "$here/../run_under_xvfb.sh"
