#!/usr/bin/env bash
# A real SoftEther tunnel through the lab: in the client host, the lab client
# is driven with plain vpncmd commands in the order of the helper's connect
# script (connection setting file with the build's extra keys, user name,
# password as plain "radius" type, certificate check on, connect). The session
# must be established, udhcpc must take a lease from the server's virtual DHCP
# on vpn_vpn and 198.18.0.1 must answer a ping through the tunnel. A wrong
# password must be refused.
#
# Needs a lab (QB_RIG_DIR or QB_RIG_RECORD, see lab.sh).
set -euo pipefail

rig=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
lab=$rig/lab.sh
[ "$(id -u)" = 0 ] || {
  echo "tunnel_test: needs root; skipped"
  exit 77
}

env_text=$("$lab" env)
eval "$env_text"
dir=$QB_RIG_VPNCLIENT_DIR
private=$QB_RIG_DIR/tunnel-test
step() { printf '\n== %s\n' "$*"; }
fail() {
  echo "tunnel_test: FAIL: $*" >&2
  echo "--- client log (tail)" >&2
  tail -n 30 "$dir"/client_log/*.log >&2 2>/dev/null || true
  echo "--- server log (tail)" >&2
  tail -n 30 "$QB_RIG_DIR"/server/server_log/*.log >&2 2>/dev/null || true
  exit 1
}
in_client() { "$lab" exec client "$@"; }

# One vpncmd command in CSV form, through the lab client's vpncmd, with the
# management password file once it is in force. Always bounded in time.
password_file=""
vpncmd() {
  local extra=()
  [ -z "$password_file" ] || extra=("/PASSWORDFILE:$password_file")
  in_client timeout 20 env -C "$dir" ./vpncmd 127.0.0.1 /CLIENT "${extra[@]}" "$@"
}

# Waits up to N tenths of a second until CMD succeeds.
poll() {
  local n=$1 i
  shift
  for ((i = 0; i < n; i++)); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

cleanup() {
  set +e
  exec 4>&- # a kept-open session's input: its vpncmd ends at its end
  [ -d "$private" ] && find "$private" -type f -exec shred -u {} + 2>/dev/null
  rm -rf "$private"
  "$lab" client-stop >/dev/null 2>&1
}
trap cleanup EXIT

(umask 077 && mkdir -p "$private")

step "lab client service"
"$lab" client-start
vpncmd /CSV /CMD NicCreate VPN >/dev/null || fail "NicCreate VPN"
vpncmd /CSV /CMD CertAdd "ca/$(basename "$(ls "$dir"/ca/*.pem | head -n 1)")" >/dev/null ||
  fail "CertAdd of the lab CA"

step "management password through /PASSWORDFILE:"
management_password=$(head -c 24 /dev/urandom | base64 | tr -dc 'A-Za-z0-9')
(umask 077 && printf '%s\n' "$management_password" >"$private/rpc-password")
(umask 077 && printf 'PasswordSet %s /REMOTEONLY:no\n' "$management_password" >"$private/set-password.txt")
vpncmd "/IN:$private/set-password.txt" >/dev/null || fail "PasswordSet"
rm -f "$private/set-password.txt"
if out=$(in_client timeout 2 env -C "$dir" ./vpncmd 127.0.0.1 /CLIENT /CSV /CMD NicList </dev/null 2>&1); then
  fail "the client answered without its management password: $out"
fi
password_file=$private/rpc-password
out=$(vpncmd /CSV /CMD NicList) || fail "NicList with the password file: $out"
grep -q '^Connected to VPN Client' <<<"$out" || fail "no 'Connected to VPN Client' with the password file"
! grep -q 'Access has been denied\|Password:' <<<"$out" || fail "password prompt left in the output: $out"
grep -q '^VPN,' <<<"$out" || fail "NicList lacks the adapter VPN: $out"

step "the password file's first line, handed to the program in memory"
# The library that the layer preloads, tried on echo outside vpncmd: the
# password is the first argument the program sees, the rest follow; a file
# that holds no usable password ends the program before it starts.
shim=$dir/vpncmd-password.so
long=$(printf 'a%.0s' {1..1024})
shim_cases=(
  # file text (printf format) | what echo prints, or "refused"
  'pw1\n|/PASSWORD:pw1 one two'
  'pw2\r\nsecond line\n|/PASSWORD:pw2 one two'
  'pw3|/PASSWORD:pw3 one two'
  'pa ss"wd\n|/PASSWORD:pa ss"wd one two'
  "${long}\\n|/PASSWORD:${long} one two"
  "${long}a\\n|refused"
  '|refused'
  '\nsecond line\n|refused'
  'pw\tx\n|refused'
)
for c in "${shim_cases[@]}"; do
  # shellcheck disable=SC2059 # the case is a format
  printf "${c%%|*}" >"$private/case"
  want=${c#*|}
  got=$(LD_PRELOAD=$shim QB_RIG_VPNCMD_PASSWORD_FILE=$private/case /bin/echo one two 2>&1) && rc=0 || rc=$?
  if [ "$want" = refused ]; then
    if [ "$rc" != 38 ] || [[ $got != "lab vpncmd: cannot read the password file: "* ]]; then
      fail "file '${c%%|*}': want a refusal (exit 38), got exit $rc: $got"
    fi
  elif [ "$rc" != 0 ] || [ "$got" != "$want" ]; then
    fail "file '${c%%|*}': want '$want', got exit $rc: $got"
  fi
done
rm -f "$private/case"
got=$(LD_PRELOAD=$shim QB_RIG_VPNCMD_PASSWORD_FILE=$private/case /bin/echo one 2>&1) && rc=0 || rc=$?
[ "$rc" = 38 ] || fail "a missing password file: want exit 38, got $rc: $got"
# What the program (and so every program it starts) has in its environment.
got=$(LD_PRELOAD=$shim QB_RIG_VPNCMD_PASSWORD_FILE=$password_file /usr/bin/printenv \
  LD_PRELOAD QB_RIG_VPNCMD_PASSWORD_FILE) || true
[ -z "$got" ] || fail "the preload or the file's path stayed in the environment: $got"
echo "${#shim_cases[@]} password files as expected; the environment cleared"

step "a session kept open: the password only in vpncmd's memory, one dial"
mkfifo "$private/session-in"
in_client timeout 20 env -C "$dir" ./vpncmd 127.0.0.1 /CLIENT "/PASSWORDFILE:$password_file" /CSV \
  <"$private/session-in" >"$private/session-out" 2>&1 &
session=$!
exec 4>"$private/session-in"
session_answered() { grep -q '^VPN,' "$private/session-out"; }
echo NicList >&4
poll 100 session_answered || fail "the kept-open session did not answer NicList: $(cat "$private/session-out")"
real=/usr/libexec/softether/vpncmd/vpncmd
# The session's is the only vpncmd running in the client host now.
pid=$(in_client pgrep -f "^$real ") || fail "no vpncmd of the session in the client host"
[[ $pid =~ ^[0-9]+$ ]] || fail "more than one vpncmd in the client host: $pid"
cmdline=$(in_client cat "/proc/$pid/cmdline" | tr '\0' ' ')
[ "$cmdline" = "$real 127.0.0.1 /CLIENT /CSV " ] ||
  fail "the session's command line: ${cmdline//"$management_password"/<the management password>}"
if in_client cat "/proc/$pid/cmdline" "/proc/$pid/environ" | grep -aqF "$management_password"; then
  fail "the management password is in the session's command line or environment"
fi
exec 4>&-
wait "$session" || fail "the kept-open session ended with exit $?: $(cat "$private/session-out")"
# Without the library the Debian vpncmd dials with no password first and is
# refused: its raw output shows each such dial.
! grep -q 'Access has been denied\|Password:' "$private/session-out" ||
  fail "the session dialled without its password first: $(cat "$private/session-out")"
echo "command line: $cmdline"

# The connection setting file of the connect script, with every extra key of
# the service's build.
stamp=$(date +%s%6N)
account=qb-account-$stamp.vpn
script=vpncmd-$stamp.txt
write_account() {
  local t=$'\t'
  {
    echo "declare root"
    echo "{"
    echo "${t}bool CheckServerCert false"
    echo "${t}declare ClientAuth"
    echo "${t}{"
    echo "${t}${t}uint AuthType 0"
    echo "${t}${t}string Username"
    echo "${t}}"
    echo "${t}declare ClientOption"
    echo "${t}{"
    echo "${t}${t}string AccountName QB"
    echo "${t}${t}uint AdditionalConnectionInterval 1"
    echo "${t}${t}uint ConnectionDisconnectSpan 0"
    echo "${t}${t}string DeviceName VPN"
    echo "${t}${t}bool HideNicInfoWindow true"
    echo "${t}${t}bool HideStatusWindow true"
    echo "${t}${t}string Hostname $QB_RIG_SERVER_ADDR"
    echo "${t}${t}string HubName $QB_RIG_HUB"
    echo "${t}${t}uint MaxConnection 1"
    # As with a tuning that turns UDP acceleration off: the layer must keep it.
    echo "${t}${t}bool NoUdpAcceleration true"
    echo "${t}${t}uint NumRetry 0"
    echo "${t}${t}uint Port $QB_RIG_SERVER_PORT"
    echo "${t}${t}uint QbTransports 1"
    echo "${t}${t}string QbServerName $QB_RIG_SERVER_NAME"
    echo "${t}${t}string QbSniName $QB_RIG_SERVER_NAME"
    echo "${t}${t}uint QbSniFallback 1"
    echo "${t}${t}uint RetryInterval 15"
    echo "${t}${t}bool UseEncrypt true"
    echo "${t}}"
    echo "}"
  } >"$private/$account"
}

# The connect script in the helper's order; "$1" is the password.
write_script() {
  local pw=${1//\"/\"\"}
  {
    echo "AccountDisconnect QB"
    echo "AccountDelete QB"
    echo "AccountImport $account"
    echo "AccountUsernameSet QB /USERNAME:\"$QB_RIG_USER\""
    echo "AccountPasswordSet QB /PASSWORD:\"$pw\" /TYPE:radius"
    echo "AccountRetrySet QB /NUM:0 /INTERVAL:15"
    echo "AccountEncryptEnable QB"
    echo "AccountCompressDisable QB"
    echo "AccountServerCertEnable QB"
    echo "AccountDetailSet QB /MAXTCP:32 /INTERVAL:1 /TTL:0 /HALF:yes /BRIDGE:no /MONITOR:no /NOTRACK:no /NOQOS:no"
    echo "AccountProxyNone QB"
    echo "AccountQbSizeSet QB /MODE:auto /TUN:1400 /SEEDUP:0 /SEEDDOWN:0"
    echo "AccountConnect QB"
  } >"$private/$script"
}

# Runs the connect script from the connection setting file's folder, as the
# helper does (vpncmd takes no absolute path for AccountImport).
run_script() {
  in_client timeout 20 env -C "$private" "$dir/vpncmd" 127.0.0.1 /CLIENT \
    "/PASSWORDFILE:$password_file" "/IN:$private/$script"
}

status() { vpncmd /CMD AccountStatusGet QB 2>&1; }
established() { status | grep -Eq '^Session Status *\|Connection Completed \(Session Established\)'; }

step "connect script with the right password"
t0=$(date +%s%N)
write_account
write_script "$QB_RIG_PASSWORD"
out=$(run_script) || fail "connect script exit $?: $out"
grep -q 'AccountImport command' <<<"$out" || fail "AccountImport did not run"
# Facts about the Debian client that the driver's tests rely on:
grep -q '"AccountQbSizeSet": Command not found' <<<"$out" ||
  fail "AccountQbSizeSet was not refused as an unknown command: $out"
grep -q 'AccountConnect command' <<<"$out" || fail "the script stopped before AccountConnect"
! grep -q 'Access has been denied\|Password:' <<<"$out" || fail "the script's vpncmd dialled without its password first: $out"
poll 200 established || fail "no session within 20 s: $(status)"
echo "session established after $((($(date +%s%N) - t0) / 1000000)) ms"

step "extra keys of the connection setting file"
vpncmd /CMD AccountExport QB "/SAVEPATH:$private/exported.vpn" >/dev/null || fail "AccountExport"
grep -q 'NoUdpAcceleration true' "$private/exported.vpn" ||
  fail "AccountDetailSet lost the imported NoUdpAcceleration"
if grep -E 'Qb(Transports|ServerName|SniName|SniFallback)' "$private/exported.vpn"; then
  fail "the Debian client kept an extra key (the README says it drops them)"
fi
echo "extra keys dropped on import, NoUdpAcceleration kept"

step "DHCP lease on vpn_vpn from the server's virtual DHCP"
lease=$(in_client timeout 20 busybox udhcpc -i vpn_vpn -f -q -n -t 10 -T 1 -A 1 \
  -s "$rig/udhcpc-hook.sh" 2>&1) || fail "no lease: $lease"
echo "$lease" | grep '^lease' || fail "no lease line: $lease"
grep -q '^lease 198\.18\.' <<<"$lease" || fail "lease outside 198.18.0.0/16: $lease"
grep -q "router $QB_RIG_TUNNEL_GATEWAY dns $QB_RIG_TUNNEL_GATEWAY" <<<"$lease" ||
  fail "lease without gateway and DNS $QB_RIG_TUNNEL_GATEWAY: $lease"

step "ping $QB_RIG_TUNNEL_GATEWAY through the tunnel"
in_client ip route get "$QB_RIG_TUNNEL_GATEWAY" | grep -q 'dev vpn_vpn' ||
  fail "198.18.0.1 is not routed through vpn_vpn"
in_client busybox ping -c 2 -W 2 "$QB_RIG_TUNNEL_GATEWAY" || fail "no answer from $QB_RIG_TUNNEL_GATEWAY"

step "a wrong password is refused"
vpncmd /CMD AccountDisconnect QB >/dev/null || fail "AccountDisconnect"
in_client ip addr flush dev vpn_vpn
write_script "wrong-$QB_RIG_PASSWORD"
out=$(run_script) || fail "connect script (wrong password) exit $?: $out"
refused() { grep -qs 'User authentication failed' "$dir"/client_log/*.log; }
poll 150 refused || fail "no 'User authentication failed' in the client log"
if established; then fail "a session was established with a wrong password"; fi
echo "refused: $(grep -h 'User authentication failed' "$dir"/client_log/*.log | tail -n 1)"

step "done"
