#!/bin/sh
# The app's command line and its start without a display, run on the built
# program: the help, the version, a bad option, and no graphical session
# (none, a stale X display, a Wayland name nobody serves) end with the
# app's own words and exit codes, never the toolkit's abort.
set -u
app=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
fail=0
expect() { # WHAT WANT_RC GOT_RC
  if [ "$2" = "$3" ]; then echo "ok: $1"; else echo "FAIL: $1 (exit $3, want $2)"; fail=1; fi
}
has() { # WHAT FILE TEXT
  if grep -qxF -- "$3" "$2"; then echo "ok: $1"; else echo "FAIL: $1:"; cat "$2"; fail=1; fi
}
lines() { # WHAT FILE N
  n=$(wc -l <"$2")
  if [ "$n" -eq "$3" ]; then echo "ok: $1"; else echo "FAIL: $1 ($n lines):"; cat "$2"; fail=1; fi
}

for flag in --help -h; do
  env -u DISPLAY -u WAYLAND_DISPLAY "$app" $flag >"$dir/out" 2>"$dir/err"
  expect "$flag exits 0 without a display" 0 $?
  has "$flag prints the usage" "$dir/out" "Usage: quillbarrow-app [options]"
  has "$flag names --background" "$dir/out" "  --background   start hidden behind the tray icon; the window shows when"
  lines "$flag writes nothing on standard error" "$dir/err" 0
done
env -u DISPLAY "$app" --version >"$dir/out" 2>"$dir/err"
expect "--version exits 0" 0 $?
has "--version prints the version" "$dir/out" "6.2.2 (102)"
lines "--version prints one line" "$dir/out" 1
env -u DISPLAY "$app" --background --frobnicate >"$dir/out" 2>"$dir/err"
expect "an unknown option exits 2" 2 $?
has "an unknown option is named" "$dir/err" "quillbarrow-app: unknown option --frobnicate"
lines "an unknown option prints nothing on standard output" "$dir/out" 0

runtime="$dir/runtime"
mkdir -m 700 "$runtime"
# A socket file left behind by a compositor that is gone.
/usr/bin/python3 -c 'import socket,sys; s=socket.socket(socket.AF_UNIX); s.bind(sys.argv[1])' "$runtime/wayland-5"
no_display() { # WHAT ENV...
  what=$1
  shift
  env -u DISPLAY -u WAYLAND_DISPLAY -u WAYLAND_SOCKET -u QT_QPA_PLATFORM -u XDG_SESSION_TYPE \
    XDG_RUNTIME_DIR="$runtime" "$@" "$app" --background >"$dir/out" 2>"$dir/err"
  expect "$what: exit 1, no abort" 1 $?
  has "$what: the app's line" "$dir/err" "quillbarrow-app needs a graphical session: no display found"
  lines "$what: one line only" "$dir/err" 1
}
no_display "DISPLAY unset"
no_display "a stale DISPLAY" DISPLAY=:1873
no_display "Wayland with no compositor" XDG_SESSION_TYPE=wayland WAYLAND_DISPLAY=wayland-4
no_display "a dead compositor's socket" QT_QPA_PLATFORM=wayland WAYLAND_DISPLAY=wayland-5
no_display "X11 asked for with a stale DISPLAY" QT_QPA_PLATFORM=xcb DISPLAY=:1874
exit $fail
