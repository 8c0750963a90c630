#!/bin/sh
# The desktop inside the lab's client host, on the session bus of
# dbus-run-session: an unlocked gnome-keyring, then Xvfb with openbox, then
# the driver with one phase (app_lab_session.sh MODULE.PHASE APP). With
# QB_LAB_KEYRING=none in the environment there is no keyring.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
# QB_LAB_KEYRING=none: no Secret Service at all. The session bus of
# dbus-run-session would start one on the first call (its service file), so
# the session moves to a bus of its own without service files.
case ${QB_LAB_KEYRING:-} in
  none)
    QB_LAB_KEYRING=absent
    export QB_LAB_KEYRING
    exec dbus-run-session --config-file="$here/../../../qb_secret/tests/private_bus.conf" -- "$0" "$@"
    ;;
esac
# The keyring's sockets live in the runtime folder; the run's password makes
# and unlocks the login keyring, and unlocks it again in later phases.
XDG_RUNTIME_DIR=$HOME/run
export XDG_RUNTIME_DIR
mkdir -p -m 700 "$XDG_RUNTIME_DIR"
if [ "${QB_LAB_KEYRING:-}" != absent ]; then
  printf '%s' "$QB_LAB_KEYRING_PASSWORD" | gnome-keyring-daemon --daemonize --unlock --components=secrets >/dev/null
fi
unset QB_LAB_KEYRING_PASSWORD
exec "$here/../run_under_xvfb.sh" sh -c '
  openbox >/dev/null 2>&1 &
  wm=$!
  /usr/bin/python3 "$1/app_lab_driver.py" "$2" "$3"
  rc=$?
  kill "$wm" 2>/dev/null || true
  exit $rc' session "$here" "$1" "$2"
