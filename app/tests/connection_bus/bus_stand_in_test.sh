#!/bin/sh
# Runs the network cost and device power tests against stand-ins on a
# private bus that busctl takes for the system bus (DBUS_SYSTEM_BUS_ADDRESS):
# NetworkManager's object with no properties yet (each test sets "Metered")
# and the power-profiles daemon in the power-saver profile, both
# python3-dbusmock. The machine's own system bus is never touched. Skips
# (77) without the tools.
set -eu
test_bin=$1
command -v dbus-run-session >/dev/null 2>&1 || exit 77
[ -x /usr/bin/busctl ] || exit 77
/usr/bin/python3 -c 'import dbusmock' 2>/dev/null || exit 77
exec dbus-run-session -- sh -c '
  export DBUS_SYSTEM_BUS_ADDRESS="$DBUS_SESSION_BUS_ADDRESS"
  /usr/bin/python3 -m dbusmock --system org.freedesktop.NetworkManager /org/freedesktop/NetworkManager \
      org.freedesktop.NetworkManager >/dev/null 2>&1 &
  nm=$!
  /usr/bin/python3 -m dbusmock --system -t power_profiles_daemon -p "{\"ActiveProfile\": \"power-saver\"}" \
      >/dev/null 2>&1 &
  ppd=$!
  trap "kill $nm $ppd 2>/dev/null" EXIT
  for name in org.freedesktop.NetworkManager net.hadess.PowerProfiles; do
    i=0
    until /usr/bin/busctl --system status "$name" >/dev/null 2>&1; do
      i=$((i + 1)); [ $i -lt 100 ] || { echo "stand-in $name did not start" >&2; exit 1; }
      sleep 0.1
    done
  done
  "$0" --gtest_brief=1
' "$test_bin"
