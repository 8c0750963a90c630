#!/bin/sh
# The desktop inside the lab's client host, on the session bus of
# dbus-run-session: an unlocked gnome-keyring, then Xvfb with openbox, then
# the driver with the app (app_lab_driver.py APP).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
# The keyring's sockets live in the runtime folder; a random password makes
# and unlocks the new login keyring at once.
XDG_RUNTIME_DIR=$HOME/run
export XDG_RUNTIME_DIR
mkdir -p -m 700 "$XDG_RUNTIME_DIR"
head -c 18 /dev/urandom | base64 | gnome-keyring-daemon --daemonize --unlock --components=secrets >/dev/null
exec "$here/../run_under_xvfb.sh" sh -c '
  openbox >/dev/null 2>&1 &
  wm=$!
  /usr/bin/python3 "$1/app_lab_driver.py" "$2"
  rc=$?
  kill "$wm" 2>/dev/null || true
  exit $rc' session "$here" "$1"
