# shellcheck shell=bash
# Shared steps of the desktop lab scripts (sourced after tests/e2e/lib.sh):
# the built quillbarrow-app runs as the lab's ordinary user in the client
# host, on a desktop of its own there (Xvfb, openbox, a session bus,
# gnome-keyring), and reaches the real helper on the default socket. Each
# phase is one desktop session: app_lab_driver.py runs one phase function of
# a lab_*.py module. The user's home stays from phase to phase, and so does
# the keyring in it (its password is this run's own).
#
#   desktop_init NAME BUILD_DIR   e2e_init, the app and the desktop's tools, else 77
#   desktop_home                  a new, empty home for the user in the client host
#   desktop_phase MODULE.PHASE [NAME=VALUE...]
#                                 one session; its output in $e2e_work/PHASE.log,
#                                 shown; its exit status returned; fails when
#                                 a password shows on a command line meanwhile
#   desktop_no_password_left      fails when the password is in a file of the home
desktop_here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=tests/e2e/lib.sh
. "$desktop_here/../../../tests/e2e/lib.sh"

desktop_init() {
  e2e_init "$1" "${2:-}"
  desktop_app=$build/app/quillbarrow-app
  [ -x "$desktop_app" ] || {
    echo "quillbarrow-app is not built in $build: skipped"
    exit 77
  }
  local tool
  for tool in Xvfb openbox xdotool dbus-run-session gnome-keyring-daemon import compare; do
    command -v "$tool" >/dev/null 2>&1 || {
      echo "$tool is missing: skipped"
      exit 77
    }
  done
  /usr/bin/python3 -c 'import dbus, dbusmock' 2>/dev/null || {
    echo "python3-dbusmock is missing: skipped"
    exit 77
  }
  desktop_shots=$build/app/shots/desktop-lab
  mkdir -p "$desktop_shots"
  chmod 777 "$desktop_shots"
  desktop_refs=$desktop_here/shots
  desktop_home=/var/lib/qb-lab-home/desktop-$e2e_uid-$e2e_name
  desktop_keyring_password=$(head -c 18 /dev/urandom | base64)
}

desktop_home() {
  in_client sh -c 'rm -rf "$1" && mkdir -p "$1" && chown "$2:$2" "$1" && chmod 700 "$1"' home "$desktop_home" \
    "$e2e_uid" || e2e_die "cannot make $desktop_home in the client host"
}

# Every half second while a phase runs: the processes of the whole machine
# whose command line holds one of the patterns (a file of this run), listed
# in $2. Command lines are readable by every user.
desktop_watch_cmdlines() {
  local patterns=$1 out=$2
  while :; do
    # The process and its name only: the line itself stays unwritten.
    grep -laF -f "$patterns" /proc/[0-9]*/cmdline 2>/dev/null | while read -r file; do
      echo "${file%/cmdline} ($(cat "${file%/cmdline}/comm" 2>/dev/null))" >>"$out"
    done
    sleep 0.5
  done
}

desktop_phase() {
  local phase=$1
  shift
  local log=$e2e_work/${phase##*.}.log rc watch patterns=$e2e_work/secrets.patterns seen=$e2e_work/secrets.seen
  (
    umask 077
    # shellcheck disable=SC1091
    . "$QB_RIG_DIR/lab.env"
    : >"$patterns"
    for secret in "$QB_RIG_PASSWORD" "$desktop_keyring_password"; do
      if [ -n "$secret" ]; then printf '%s\n' "$secret" >>"$patterns"; fi
    done
  )
  : >"$seen"
  desktop_watch_cmdlines "$patterns" "$seen" &
  watch=$!
  # The lab user's name reaches the driver in its environment; the two
  # passwords (the account's, the keyring's) go in on standard input and
  # into the environment there, never on a command line, where every user
  # of the machine could read them.
  (
    # shellcheck disable=SC1091
    . "$QB_RIG_DIR/lab.env"
    printf '%s\n%s\n' "$QB_RIG_PASSWORD" "$desktop_keyring_password" |
      "$e2e_lab" exec client /usr/bin/setpriv "--reuid=$e2e_uid" "--regid=$e2e_uid" --clear-groups -- \
        /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME="$desktop_home" LANG=en_US.UTF-8 \
        QB_ACCOUNT_ORIGIN="$QB_RIG_ACCOUNT_ORIGIN" QB_ACCOUNT_CA="$QB_RIG_ACCOUNT_CA" \
        QB_LAB_USER="$QB_RIG_USER" QB_LAB_SHOTS="$desktop_shots" \
        QB_LAB_REFS="$desktop_refs" QB_LAB_ECHO="$QB_RIG_ECHO_ADDR" QB_LAB_SERVER_ADDR="$QB_RIG_SERVER_ADDR" \
        ${ASAN_OPTIONS:+ASAN_OPTIONS="$ASAN_OPTIONS"} ${UBSAN_OPTIONS:+UBSAN_OPTIONS="$UBSAN_OPTIONS"} \
        ${LSAN_OPTIONS:+LSAN_OPTIONS="$LSAN_OPTIONS"} "$@" \
        /bin/sh -c 'IFS= read -r QB_LAB_PASSWORD && IFS= read -r QB_LAB_KEYRING_PASSWORD &&
          export QB_LAB_PASSWORD QB_LAB_KEYRING_PASSWORD && exec "$@" </dev/null' secrets \
        dbus-run-session -- "$desktop_here/app_lab_session.sh" "$phase" "$desktop_app"
  ) >"$log" 2>&1
  rc=$?
  kill "$watch" 2>/dev/null || true
  wait "$watch" 2>/dev/null || true
  rm -f "$patterns"
  sed "s/^/[${phase##*.}] /" "$log"
  if [ -s "$seen" ]; then
    e2e_fail "${phase##*.}: a password was on a command line: $(sort -u "$seen" | tr '\n' ' ')"
    rc=1
  fi
  return "$rc"
}

desktop_no_password_left() {
  local password
  password=$(. "$QB_RIG_DIR/lab.env" && printf '%s' "$QB_RIG_PASSWORD")
  # The pattern on standard input: not on grep's command line.
  if printf '%s\n' "$password" | in_client grep -rqF -f - "$desktop_home" 2>/dev/null; then
    e2e_fail "the password is in a file under the user's home"
  fi
}
