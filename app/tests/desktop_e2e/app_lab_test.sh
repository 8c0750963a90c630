#!/usr/bin/env bash
# The desktop app as a user meets it, in the lab: the built quillbarrow-app
# runs as the lab's ordinary user in the client host, on a desktop of its
# own there (Xvfb, openbox, a session bus, gnome-keyring, a tray watcher
# stand-in), and reaches the real helper on the default socket. The driver
# (app_lab_driver.py) works it from outside only: keys with xdotool, the
# tray over D-Bus, screenshots of the screen.
#
#   app_lab_test.sh BUILD_DIR
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=tests/e2e/lib.sh
. "$here/../../../tests/e2e/lib.sh"
e2e_init app_desktop_lab "${1:-}"
app=$build/app/quillbarrow-app
[ -x "$app" ] || {
  echo "quillbarrow-app is not built in $build: skipped"
  exit 77
}
for tool in Xvfb openbox xdotool dbus-run-session gnome-keyring-daemon; do
  command -v "$tool" >/dev/null 2>&1 || {
    echo "$tool is missing: skipped"
    exit 77
  }
done
/usr/bin/python3 -c 'import dbus, dbusmock' 2>/dev/null || {
  echo "python3-dbusmock is missing: skipped"
  exit 77
}
e2e_lab_up
e2e_helper_start

shots=$build/app/shots/desktop-lab
mkdir -p "$shots"
chmod 777 "$shots"
home=/var/lib/qb-lab-home/desktop-$e2e_uid
in_client sh -c 'rm -rf "$1" && mkdir -p "$1" && chown "$2:$2" "$1" && chmod 700 "$1"' home "$home" "$e2e_uid" ||
  e2e_die "cannot make $home in the client host"

e2e_snapshot "$e2e_work/before"
# The lab user's name and password reach the driver in its environment only.
(
  # shellcheck disable=SC1091
  . "$QB_RIG_DIR/lab.env"
  exec "$e2e_lab" exec client /usr/bin/setpriv "--reuid=$e2e_uid" "--regid=$e2e_uid" --clear-groups -- \
    /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME="$home" LANG=en_US.UTF-8 \
    QB_ACCOUNT_ORIGIN="$QB_RIG_ACCOUNT_ORIGIN" QB_ACCOUNT_CA="$QB_RIG_ACCOUNT_CA" \
    QB_LAB_USER="$QB_RIG_USER" QB_LAB_PASSWORD="$QB_RIG_PASSWORD" QB_LAB_SHOTS="$shots" \
    QB_LAB_ECHO="$QB_RIG_ECHO_ADDR" ${ASAN_OPTIONS:+ASAN_OPTIONS="$ASAN_OPTIONS"} \
    ${UBSAN_OPTIONS:+UBSAN_OPTIONS="$UBSAN_OPTIONS"} ${LSAN_OPTIONS:+LSAN_OPTIONS="$LSAN_OPTIONS"} \
    dbus-run-session -- "$here/app_lab_session.sh" "$app"
) >"$e2e_work/driver.log" 2>&1
rc=$?
cat "$e2e_work/driver.log"
[ "$rc" = 0 ] || e2e_fail "the desktop run failed ($rc)"
# Nothing of the session left on the host: routes, rules, addresses, the
# rule set and the resolver file as before.
e2e_snapshot "$e2e_work/after"
e2e_same "$e2e_work/before" "$e2e_work/after" "after the desktop session"
# Nothing of the password in the user's files.
password=$(. "$QB_RIG_DIR/lab.env" && printf '%s' "$QB_RIG_PASSWORD")
if in_client grep -rqF -- "$password" "$home" 2>/dev/null; then
  e2e_fail "the password is in a file under the user's home"
fi
e2e_say "screenshots in $shots"
e2e_finish
